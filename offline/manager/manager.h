// The language-package manager window: fetch the catalogue and download any
// pair (with pivots), import an .argosmodel file, list and remove installed
// pairs. It goes online only on "获取目录" or a download. All network and disk
// work runs on one "zemo-models" thread; the window's thread only shows
// results, which reach it through the event queue polled every 50 ms.
#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/worker_pool.h"
#include "offline/engine.h"
#include "offline/planner.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QListWidget;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace zemo::manager {

inline constexpr int POLL_MS = 50;

// What the worker thread hands to the window's thread.
struct ManagerEvent {
  enum class Kind { progress, done, error };
  Kind kind = Kind::done;
  DownloadProgress progress;   // "progress"
  std::function<void()> done;  // "done": the completion handler bound to the job's result; may be empty
  std::string message;         // "error"
};

// First in, first out; taken whole by the window's thread without waiting.
class EventQueue {
 public:
  void push(ManagerEvent event);
  std::deque<ManagerEvent> take_all();

 private:
  std::mutex mu_;
  std::deque<ManagerEvent> events_;
};

// "Zemo · 离线语言包"
inline constexpr const char* TITLE = "Zemo · 离线语言包";

// "{source} → {target} · {received} MB[ / {total} MB]" and the bar's value.
std::string progress_text(const DownloadProgress& p);
int progress_value(const DownloadProgress& p);
// "{source} → {target}   v{version}"
std::string pair_row(const PairRecord& p);
// "{name} ({code})" for every code the entries name (a target name wins over
// a source name), in code point order of name, ties in order of first appearance.
std::vector<std::pair<std::string, std::string>> catalogue_labels(const std::vector<CatalogEntry>& entries);

class ModelManager : public QObject {
  Q_OBJECT

 public:
  using ChangeCallback = std::function<void()>;

  // Lays out `window`, starts listing the installed pairs and polling the
  // queue. The engine must outlive every job the manager starts.
  ModelManager(QWidget* window, ZemoEngine* engine, ChangeCallback on_change = {});
  ~ModelManager() override;

  // The buttons.
  void fetch_catalog();      // "获取目录"
  void download_selected();  // "下载所选语言对"
  void import_file();        // "导入文件"
  void cancel_download();    // "取消下载"
  void refresh();            // "刷新已安装"
  void remove_selected();    // "移除所选"
  // The window's close button: sets the cancel flag, drops waiting jobs and
  // destroys the window at once; a running job ends in the background.
  void close();

  // One pass over the queue (the timer's work).
  void _poll();

  // --- state (window's thread only, but for what the worker shares)
  QPointer<QWidget> window;
  ZemoEngine* engine;
  ChangeCallback on_change;
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool busy = false;
  bool closed = false;
  std::vector<CatalogEntry> catalogue;
  std::vector<PairRecord> installed;
  std::vector<std::pair<std::string, std::string>> labels;  // label -> code, in list order

  // --- widgets (owned by the window)
  QComboBox* source = nullptr;
  QComboBox* target = nullptr;
  QPushButton* fetch_button = nullptr;
  QPushButton* download_button = nullptr;
  QPushButton* import_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  QListWidget* list = nullptr;
  QPushButton* refresh_button = nullptr;
  QPushButton* remove_button = nullptr;
  QTimer* poll_timer = nullptr;
  // While open: the import dialog and the removal question.
  QPointer<QFileDialog> file_dialog;
  QPointer<QMessageBox> question;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _layout();
  // Runs `work` as the one job, or ignores the request (busy or closed).
  template <class T>
  bool _run(std::function<T()> work, std::function<void(T)> done);
  void _after_change();
  void _catalogue_done(std::vector<CatalogEntry> entries);
  void _pairs_done(std::vector<PairRecord> pairs);
  void _show_progress(const DownloadProgress& p);
  std::optional<std::filesystem::path> _choose_file();
  bool _confirm_removal(const PairRecord& pair);
  std::optional<std::string> _code_of(const QString& label) const;
};

// Opens the manager as a top-level window owned by `host`, once per host:
// while the host's manager is not closed, its window is raised and that
// manager returned. The manager lives as long as the host.
ModelManager* open_manager(QWidget* host, ZemoEngine* engine, ModelManager::ChangeCallback on_change = {});

// The stand-alone window over `root` (the default store when absent), until
// it is closed; returns the exit status. Without a display it throws with a
// clear message before the GUI toolkit is started; `program` names the
// application on the desktop.
int main(const std::optional<std::filesystem::path>& root, const std::string& program = "zemo-offline");

// The message when no display is there to open the window on.
inline constexpr const char* NO_DISPLAY =
    "无法打开语言包管理窗口：没有可用的图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置）。";

}  // namespace zemo::manager
