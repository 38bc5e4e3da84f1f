// The desktop client's controller: the reading window, its requests and
// their rendering, the worker pools, the preferences in memory, the
// generation counters and the system integrations. Everything here runs on
// the GUI thread except what is handed to the pools and threads, whose
// results come back only through _after.
#pragma once

#include <QObject>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/lookup.h"
#include "desktop/core/ocr_text.h"
#include "desktop/core/preferences.h"
#include "desktop/core/reading.h"
#include "desktop/platform/instance.h"
#include "desktop/platform/keystore.h"
#include "desktop/ui/integrations.h"
#include "common/worker_pool.h"
#include "offline/client.h"
#include "offline/engine.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace zemo::desktop {

class OutputBox;
class MainWindow;

inline constexpr const char* ACCENT = "#2f6f5e";
inline constexpr const char* PREFERENCES_UNREADABLE =
    "设置文件暂时无法读取（可能正被其他程序占用），本次的更改不会保存，以免覆盖原有设置";
inline constexpr const char* LINK = "#1a5fb4";
inline constexpr int DRAIN_MS = 30;

// The family of the text boxes: "Microsoft YaHei UI" where installed,
// otherwise a CJK-capable sans serif.
QString text_font_family();

// The display state: every key optional.
struct DisplayState {
  std::optional<std::string> text;
  std::optional<ChineseReading> reading;
  std::optional<std::string> translation;
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<LookupEntry> entry;
  std::optional<std::string> note;
  std::optional<std::string> context;
  bool empty() const { return !text && !reading && !translation && !source && !target && !entry && !note && !context; }
};

// The translation worker's answer, one of four shapes.
struct WorkerResult {
  std::optional<ChineseReading> reading;
  std::optional<std::string> translation;
  bool needs_download = false;
  std::string source;
  std::string target;
};

// (input text raw, chosen source, chosen target, chosen fallback, resolved source, generation)
using PendingDownload = std::tuple<std::string, std::string, std::string, std::string, std::string, long>;

// The new window placement rule: 16 px right of and below the pointer,
// pushed back to keep 8 px on the right and 40 px at the bottom, never left
// of or above the work area.
std::pair<int, int> place_near(int x, int y, int width, int height, const WorkArea& area);

// "inbox.jsonl" in the data directory; a second launch appends its wish.
std::filesystem::path inbox_path();
void post_to_running_instance(bool show);

// The brand image: brand/zemo-teacher-256.png beside the program's data.
std::filesystem::path brand_image_path();

// The icon of the client's windows, made from the brand image in the sizes
// a title bar and a task switcher use. The full 256-pixel image is left
// out: on X11 it alone exceeds what one property request may carry, and
// the window manager would get an empty icon.
QIcon window_icon(const QPixmap& image);

struct AppOptions {
  std::optional<KeyStore> keys;
  bool start_hidden = false;
  // The engine's load failure, when there is no engine.
  std::string engine_error;
  Integrations integrations;
  // The inference child program (empty: this program).
  std::filesystem::path child_program;
  // The defaults, never read from or written to the preference file (the self-check).
  bool fixed_preferences = false;
};

class ZemoApp : public QObject {
  Q_OBJECT

 public:
  ZemoApp(MainWindow* root, ZemoEngine* engine, AppOptions options = {});
  ~ZemoApp() override;

  // --- queue, show, hide, exit
  void _after(std::function<void()> callback);
  void _drain_ui_queue();
  void _check_inbox();
  void show_window(bool near_cursor = false);
  void hide_or_exit();
  void exit();
  // The instance lock, held until exit.
  void set_mutex(std::unique_ptr<InstanceLock> lock) { _mutex = std::move(lock); }
  // Called when the root window has been destroyed (the event loop then ends).
  std::function<void()> on_exit;
  // Waits for the pools' threads after exit (the process end may wait, the GUI never).
  bool wait_for_workers(std::chrono::milliseconds limit);

  // --- main window
  void _welcome();
  void _set_languages();
  void _refresh_installed_pairs();
  std::string _selected_source() const;
  std::string _selected_target() const;
  std::string _selected_fallback() const;
  void _input_changed();
  void _invalidate();
  void _invalidate_and_save();
  void _toggle_topmost();
  void _save_preferences();
  void update_preference(const std::string& key, const nlohmann::json& value);
  std::optional<std::string> apply_hotkey(const std::string& choice);
  std::optional<std::string> set_auto_selection(bool enabled);
  void toggle_auto_selection();
  void open_settings(const std::string& tab = "阅读");
  void open_url(const std::string& address);
  void _swap();
  void _replace_input(const std::string& text);
  void _copy_result();
  void _error(const std::string& text);

  // --- requests
  void translate();
  WorkerResult _translate_worker(const std::string& text, const std::string& source, const std::string& target,
                                 const std::string& fallback, const std::string& chinese_action);
  void _translation_done(const Outcome<WorkerResult>& job, long generation);
  void _download_missing();
  void _download_progress(const DownloadProgress& record);
  void _download_done(const Outcome<PlanResult>& job, const PendingDownload& pending);
  void _cancel_download();

  // --- rendering and reading aids
  void _render(const DisplayState& state);
  void _insert_link(const std::string& text, const std::string& address);
  void _update_extras();
  void _toggle_chinese();
  void _lookup(const std::string& kind);
  std::optional<std::string> _voice_culture(const std::string& language) const;
  void _speak_original();
  void _speak();

  // --- the key store, asked only from key_pool's threads: a keyring may take
  // seconds or never answer. `done` runs on the GUI thread through _after
  // with each name's value, or nothing for a key the store could not give.
  using KeyValues = std::map<std::string, std::optional<std::string>>;
  void read_keys(const std::vector<std::string>& names, std::function<void(KeyValues)> done);
  // Saves in order; `done` gets the first failure's message, or nothing.
  void save_keys(std::vector<std::pair<std::string, std::string>> entries,
                 std::function<void(std::optional<std::string>)> done);

  // --- capture
  void _capture_selection(bool automatic = false);
  void translate_clipboard();

  // --- screen region capture (region_capture.cc): the frozen screen, a
  // rectangle dragged on it, its text recognised and translated as a
  // captured selection. `delay_ms` lets menus and our own window leave the
  // screen first; `hide_window` hides the window for the picture.
  void capture_region(int delay_ms = 0, bool hide_window = false);
  std::optional<std::string> apply_region_hotkey(const std::string& choice);
  // The recognition languages the installed data offers, as the settings show them.
  std::string recognition_languages_text() const;
  std::unique_ptr<HotkeyHandle> region_hotkey;
  // Held only while the frozen screen is up.
  std::unique_ptr<HotkeyHandle> cancel_key;
  QPointer<QObject> region_overlay;

  // --- state (GUI thread only, but for the atomics)
  MainWindow* root;
  ZemoEngine* engine;
  std::string engine_error;
  std::unique_ptr<InferenceClient> inference;
  std::optional<std::string> detected_source;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<WorkerPool> extra_pool;
  std::unique_ptr<WorkerPool> key_pool;
  bool _busy = false;
  std::atomic<bool> _closed{false};
  std::mutex _ui_queue_lock;
  std::vector<std::function<void()>> _ui_queue;
  long _inbox_tick = 0;
  std::unique_ptr<InstanceLock> _mutex;
  // Before `preferences`, which sets it as it loads.
  bool preferences_unreadable_ = false;
  Preferences preferences;
  std::optional<KeyStore> keys;
  long _generation = 0;
  long _extra_generation = 0;
  std::shared_ptr<std::atomic<bool>> _download_cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<PendingDownload> _download_pending;
  std::optional<std::string> output_language;
  std::vector<PairRecord> _installed_pairs;
  DisplayState current;
  QPointer<QWidget> settings_window;
  std::pair<std::string, double> _last_auto{"", 0.0};
  QPixmap icon_image;
  std::atomic<NativeWindow> _hwnd{0};
  std::unique_ptr<HotkeyHandle> hotkey;
  std::unique_ptr<WatcherHandle> watcher;
  std::unique_ptr<TrayHandle> tray;
  Integrations integrations;

  // --- widgets
  QComboBox* source = nullptr;
  QComboBox* target = nullptr;
  QComboBox* fallback = nullptr;
  QCheckBox* pin = nullptr;
  QPushButton* swap_button = nullptr;
  QPushButton* settings_button = nullptr;
  QPushButton* region_button = nullptr;
  QPlainTextEdit* input = nullptr;
  QPushButton* translate_button = nullptr;
  QPushButton* speak_original_button = nullptr;
  QPushButton* speak_button = nullptr;
  QPushButton* copy_button = nullptr;
  QPushButton* exit_button = nullptr;
  QCheckBox* auto_speak = nullptr;
  QLabel* status = nullptr;
  QWidget* download_row = nullptr;
  QLabel* download_label = nullptr;
  QProgressBar* download_progress = nullptr;
  QPushButton* download_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QWidget* extras = nullptr;
  OutputBox* output = nullptr;
  // In creation order: oxford, cambridge, community, context, chinese, zdic.
  std::vector<std::pair<std::string, QPushButton*>> extra_buttons;
  std::map<std::string, std::string> _links;

  QPushButton* extra_button(const std::string& key) const;
  // The output box's plain text, for tests and the copy fallback of _speak.
  std::string output_text() const;
  // Longest gap between two drains since the last reset (the GUI thread's
  // responsiveness, for the benchmark).
  double longest_drain_gap_ms() const { return longest_gap_ms_; }
  void reset_drain_gaps() { longest_gap_ms_ = 0, last_drain_ns_ = 0; }
  // Called after each render (benchmarks and tests wait on it).
  std::function<void()> on_rendered;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_ui();
  void _arm_drain();
  void _run_queued();
  void _show_download_row(bool downloading);
  std::string _current_input() const;
  void _speak_text(std::string text, std::string language, bool from_source);
  void _selection_done(const Outcome<std::string>& job, long generation, bool automatic);
  void _apply_topmost(bool on);
  void _raise_when_mapped(int tries);
  std::unique_ptr<HotkeyHandle> _make_hotkey(const std::string& choice);
  std::unique_ptr<HotkeyHandle> _make_region_hotkey(const std::string& choice);
  void _start_region_capture();
  void _stop_region_capture();
  void _begin_region(bool restore_window);
  void _region_chosen(std::optional<GrayImage> image, bool restore_window);
  void _region_done(const Outcome<std::string>& job, long generation);

  QTimer* drain_timer_ = nullptr;
  double longest_gap_ms_ = 0;
  long long last_drain_ns_ = 0;
  bool replacing_ = false;
  bool in_drain_ = false;
  bool save_preferences_ = true;
};

// The top-level window: its close button asks the controller.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace zemo::desktop
