/*
 * Builds the package window and carries each button press through one job cycle. A handler checks
 * `busy` and `closed`, then _run hands the work to the pool; the worker pushes progress, done or
 * error events into the shared queue, and _poll, driven by a timer on the window's thread, shows
 * them and runs the completion handler. The work itself uses the engine pointer, the queue and the
 * cancel flag, not the manager, so it can end after the window has gone. The last part runs the
 * window as a process of its own and settles the order in which window, manager and engine go.
 */
#include "offline/manager/manager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <variant>

#include "common/platform/display.h"

namespace zemo::manager {

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s(const QString& v) { return v.toUtf8().toStdString(); }

// Rethrowing is how the text is reached inside an exception_ptr. It is copied into the returned
// string before the exception can be released; an exception not derived from std::exception gets a
// fixed text.
std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误。";
  }
}

QLabel* wrapped(const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text));
  l->setWordWrap(true);
  l->setMaximumWidth(600);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

QPushButton* button(const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text));
  b->setAccessibleName(QString::fromUtf8(text));
  b->setAutoDefault(false);
  return b;
}

QComboBox* chooser(const char* name) {
  auto* c = new QComboBox;
  c->setEditable(false);
  c->setMinimumContentsLength(20);
  // The width follows the 20-character minimum, not the longest item, so filling in the catalogue
  // does not widen the window.
  c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  c->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Qt on Linux names a drop-down by its current text: the description
  // says which one it is.
  c->setAccessibleName(QString::fromUtf8(name));
  c->setAccessibleDescription(QString::fromUtf8(name));
  return c;
}

// A list that asks for seven rows and gives up space when the window is small.
class PairList : public QListWidget {
 public:
  QSize sizeHint() const override {
    QSize hint = QListWidget::sizeHint();
    // With a font height of 17 and a frame of 1, a row is 19 pixels and the list asks for 7 * 19 +
    // 2 = 135; minimumSizeHint lets it shrink to two rows, 2 * 19 + 2 = 40.
    int row = fontMetrics().height() + 2;
    hint.setHeight(7 * row + 2 * frameWidth());
    return hint;
  }
  QSize minimumSizeHint() const override {
    QSize hint = QListWidget::minimumSizeHint();
    hint.setHeight(2 * (fontMetrics().height() + 2) + 2 * frameWidth());
    return hint;
  }
};

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// --- queue

void EventQueue::push(ManagerEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::deque<ManagerEvent> EventQueue::take_all() {
  std::deque<ManagerEvent> taken;
  std::lock_guard lock(mu_);
  // Swapping with an empty deque holds the lock for a constant time however many events wait, and
  // the handlers then run without it.
  taken.swap(events_);
  return taken;
}

// --- texts

std::string progress_text(const DownloadProgress& p) {
  // With 1572864 of 3145728 bytes the text ends in "1.5 MB / 3.0 MB"; a total of 0 counts as
  // unknown and drops the second half.
  constexpr double mb = 1048576.0;
  std::string text = p.source + " → " + p.target + " · " + one_decimal(static_cast<double>(p.bytes) / mb) + " MB";
  if (p.total > 0) text += " / " + one_decimal(static_cast<double>(p.total) / mb) + " MB";
  return text;
}

int progress_value(const DownloadProgress& p) {
  if (p.total == 0) return 0;
  // The cast cuts the fraction: 2 of 3 bytes give 66. The clamp holds the bar at 100 when more
  // bytes arrive than the total announced.
  double v = 100.0 * static_cast<double>(p.bytes) / static_cast<double>(p.total);
  return static_cast<int>(std::clamp(v, 0.0, 100.0));
}

std::string pair_row(const PairRecord& p) { return p.source + " → " + p.target + "   v" + p.version; }

std::vector<std::pair<std::string, std::string>> catalogue_labels(const std::vector<CatalogEntry>& entries) {
  // code -> name, in order of first appearance; later names override.
  std::vector<std::pair<std::string, std::string>> names;
  // Records one code and its name. Entries without a string code are skipped, and a missing name
  // falls back to the code. A code seen before keeps its position and takes the new name, so each
  // code yields one label.
  auto assign = [&](const CatalogEntry& e, const char* code_key, const char* name_key) {
    auto c = e.find(code_key);
    if (c == e.end() || !c->is_string()) return;
    const std::string& code = c->get_ref<const std::string&>();
    auto n = e.find(name_key);
    std::string name = n != e.end() && n->is_string() ? n->get<std::string>() : code;
    auto it = std::find_if(names.begin(), names.end(), [&](const auto& kv) { return kv.first == code; });
    if (it == names.end())
      names.emplace_back(code, std::move(name));
    else
      it->second = std::move(name);
  };
  // Two full passes, not one: every source name is in place before the first target name can
  // override it.
  for (const auto& e : entries) assign(e, "from_code", "from_name");
  for (const auto& e : entries) assign(e, "to_code", "to_name");
  // UTF-8 byte order is code point order.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::pair<std::string, std::string>> labels;
  labels.reserve(names.size());
  for (auto& [code, name] : names) labels.emplace_back(name + " (" + code + ")", code);
  return labels;
}

// --- the manager

ModelManager::ModelManager(QWidget* window_, ZemoEngine* engine_, ChangeCallback on_change_)
    : window(window_), engine(engine_), on_change(std::move(on_change_)), pool(std::make_unique<WorkerPool>("zemo-models")) {
  if (!window) throw std::invalid_argument("ModelManager needs a window");
  if (!engine) throw std::invalid_argument("ModelManager needs an engine");
  // The widgets must exist before refresh(), because _run enables the cancel button. The result of
  // that first listing waits in the queue until the timer started below calls _poll.
  _layout();
  window->installEventFilter(this);
  refresh();
  poll_timer = new QTimer(this);
  poll_timer->setInterval(POLL_MS);
  connect(poll_timer, &QTimer::timeout, this, &ModelManager::_poll);
  poll_timer->start();
}

// Raises the flag first, so a running download can stop, then shuts the pool down. close() has
// already removed the event filter when `closed` is set. The window is not destroyed here.
ModelManager::~ModelManager() {
  cancel->store(true, std::memory_order_release);
  pool->shutdown();
  if (window && !closed) window->removeEventFilter(this);
}

void ModelManager::_layout() {
  window->setWindowTitle(QString::fromUtf8(TITLE));
  window->resize(680, 520);
  window->setMinimumSize(580, 420);

  auto* frame = new QWidget;
  frame->setObjectName(QStringLiteral("zemo-models-frame"));
  // A Qt widget takes one top-level layout, so a window that already has one gets the frame added
  // to it. Widgets created here without a parent are adopted when their layout is attached, which
  // makes the window their owner.
  if (auto* existing = window->layout()) {
    existing->addWidget(frame);
  } else {
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
  }
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(18, 18, 18, 18);
  v->setSpacing(0);

  auto* heading = new QLabel(QStringLiteral("下载一次，离线阅读"));
  QFont font = heading->font();
  font.setPointSize(20);
  font.setBold(true);
  heading->setFont(font);
  v->addWidget(heading, 0, Qt::AlignLeft);

  v->addSpacing(8);
  // Wrapped labels take the row's width (at most 600 pixels, from the left):
  // an alignment would shrink them to a guess and cut their second line.
  v->addWidget(wrapped("只有点击“获取目录”或“下载”才联网。原文始终在本机翻译。"));
  v->addSpacing(16);

  auto* choose = new QHBoxLayout;
  choose->setSpacing(0);
  source = chooser("原文语言");
  target = chooser("目标语言");
  fetch_button = button("获取目录");
  choose->addWidget(source, 1);
  choose->addWidget(new QLabel(QStringLiteral(" → ")));
  choose->addWidget(target, 1);
  choose->addSpacing(8);
  choose->addWidget(fetch_button);
  v->addLayout(choose);

  v->addSpacing(10);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(0);
  download_button = button("下载所选语言对");
  import_button = button("导入文件");
  cancel_button = button("取消下载");
  cancel_button->setEnabled(false);
  actions->addWidget(download_button);
  actions->addSpacing(8);
  actions->addWidget(import_button);
  actions->addSpacing(8);
  actions->addStretch(1);
  actions->addWidget(cancel_button);
  v->addLayout(actions);
  v->addSpacing(10);

  progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  progress->setAccessibleName(QStringLiteral("下载进度"));
  v->addWidget(progress);

  v->addSpacing(8);
  status = wrapped("可先导入 .argosmodel 文件，或获取可下载目录。");
  // The status line reads as its text on the accessibility bus.
  status->setAccessibleDescription(QStringLiteral("状态"));
  v->addWidget(status);
  v->addSpacing(8);

  v->addSpacing(8);
  v->addWidget(new QLabel(QStringLiteral("已安装 · 每个模型仅包含一个翻译方向")), 0, Qt::AlignLeft);
  v->addSpacing(4);

  // Qt lists never claim the system's selection, so nothing is exported.
  list = new PairList;
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setAccessibleName(QStringLiteral("已安装语言包"));
  v->addWidget(list, 1);

  v->addSpacing(10);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(0);
  refresh_button = button("刷新已安装");
  remove_button = button("移除所选");
  bottom->addWidget(refresh_button);
  bottom->addStretch(1);
  bottom->addWidget(remove_button);
  v->addLayout(bottom);

  v->addSpacing(8);
  v->addWidget(wrapped("没有直接模型时，会下载中转所需模型；中转可能降低译文质量。"));

  // With `this` as the receiver, Qt drops these connections when the manager is destroyed.
  connect(fetch_button, &QPushButton::clicked, this, &ModelManager::fetch_catalog);
  connect(download_button, &QPushButton::clicked, this, &ModelManager::download_selected);
  connect(import_button, &QPushButton::clicked, this, &ModelManager::import_file);
  connect(cancel_button, &QPushButton::clicked, this, &ModelManager::cancel_download);
  connect(refresh_button, &QPushButton::clicked, this, &ModelManager::refresh);
  connect(remove_button, &QPushButton::clicked, this, &ModelManager::remove_selected);
}

bool ModelManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window && event->type() == QEvent::Close) {
    // The event is refused and swallowed so that Qt does not close the window itself; close()
    // hides it and schedules its deletion.
    event->ignore();
    close();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

template <class T>
bool ModelManager::_run(std::function<T()> work, std::function<void(T)> done) {
  // One job at a time: there is a single cancel flag and a single `busy`, so a second job would
  // share both with the first.
  if (busy || closed) return false;
  busy = true;
  // Clears what an earlier cancel or download left behind. This can't revive an old job, since
  // `busy` falls only after that job's last event was read.
  cancel->store(false, std::memory_order_release);
  cancel_button->setEnabled(true);
  // The job owns a share of the queue, so its final push is valid even when the manager is gone.
  // `done` may hold a bare `this`: it is only carried here and is called from _poll, on a living
  // manager.
  auto queue = events;
  bool submitted = pool->submit([queue, work = std::move(work), done = std::move(done)]() mutable {
    ManagerEvent e;
    try {
      T result = work();
      e.kind = ManagerEvent::Kind::done;
      if (done)
        e.done = [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); };
    } catch (...) {
      e.kind = ManagerEvent::Kind::error;
      e.message = message_of(std::current_exception());
    }
    queue->push(std::move(e));
  });
  // A refused job sends no event, and without this rollback `busy` would stay set for good.
  if (!submitted) {
    busy = false;
    cancel_button->setEnabled(false);
  }
  return submitted;
}

void ModelManager::_poll() {
  if (closed) return;
  // A change callback may take the host, and this manager with it.
  QPointer<ModelManager> self(this);
  for (auto& e : events->take_all()) {
    // `self` is tested first because `closed` is itself a member of the manager that may have been
    // destroyed by the previous handler.
    if (!self || closed) return;
    if (e.kind == ManagerEvent::Kind::progress) {
      _show_progress(e.progress);
      continue;
    }
    // Done and error are a job's last event. `busy` must fall before the handler runs, since
    // _after_change starts the next job through refresh(), and _run would ignore it otherwise.
    busy = false;
    cancel_button->setEnabled(false);
    if (e.kind == ManagerEvent::Kind::error) {
      status->setText(q(e.message));
    } else if (e.done) {
      // Exceptions must not travel into the Qt event loop that called _poll, so a failing handler
      // ends as a status text, provided the manager survived it.
      try {
        e.done();
      } catch (...) {
        if (self && !closed) status->setText(q(message_of(std::current_exception())));
      }
    }
  }
}

void ModelManager::_show_progress(const DownloadProgress& p) {
  progress->setValue(progress_value(p));
  status->setText(q(progress_text(p)));
}

void ModelManager::fetch_catalog() {
  // _run makes the same check, but the status line is written first: without this test a click
  // during a download would overwrite its progress text.
  if (busy || closed) return;
  status->setText(QStringLiteral("正在获取模型目录…"));
  _run<std::vector<CatalogEntry>>([] { return latest_catalog(); },
                                  [this](std::vector<CatalogEntry> entries) { _catalogue_done(std::move(entries)); });
}

void ModelManager::_catalogue_done(std::vector<CatalogEntry> entries) {
  catalogue = std::move(entries);
  labels = catalogue_labels(catalogue);
  // Refills one drop-down and keeps the user's choice if its label is still listed. Otherwise the
  // preferred code is chosen, then the first item, and -1 when there are no labels. On the first
  // fetch the box is empty, so "en" or "zh" is looked up.
  auto fill = [&](QComboBox* box, const char* preferred) {
    QString before = box->currentText();
    // Clearing, refilling and selecting would each emit change signals; listeners are spared the
    // states in between.
    QSignalBlocker block(box);
    box->clear();
    for (const auto& [label, code] : labels) box->addItem(q(label));
    int index = box->findText(before);
    if (before.isEmpty() || index < 0) {
      auto it = std::find_if(labels.begin(), labels.end(), [&](const auto& kv) { return kv.second == preferred; });
      index = it != labels.end() ? static_cast<int>(it - labels.begin()) : (labels.empty() ? -1 : 0);
    }
    box->setCurrentIndex(index);
  };
  fill(source, "en");
  fill(target, "zh");
  status->setText(q("目录已更新：" + std::to_string(labels.size()) + " 种语言，" + std::to_string(catalogue.size()) +
                    " 个直接翻译方向。"));
}

// Labels end in the code, so two languages with the same name still lead back to their own codes.
// An empty box gives nothing, which download_selected reports as an invalid choice.
std::optional<std::string> ModelManager::_code_of(const QString& label) const {
  std::string l = s(label);
  for (const auto& [text, code] : labels)
    if (text == l) return code;
  return std::nullopt;
}

void ModelManager::download_selected() {
  if (busy || closed) return;
  if (catalogue.empty()) {
    status->setText(QStringLiteral("请先点击“获取目录”，再选择语言。"));
    return;
  }
  auto from = _code_of(source->currentText());
  auto to = _code_of(target->currentText());
  if (!from || !to || *from == *to) {
    status->setText(QStringLiteral("请选择不同的原文与目标语言。"));
    return;
  }
  status->setText(QStringLiteral("正在准备下载…"));
  progress->setValue(0);
  auto queue = events;
  auto flag = cancel;
  DownloadPairOptions options;
  options.entries = catalogue;
  options.cancel = flag.get();
  // Runs where the download runs, so it touches no widget and captures the queue, not `this`.
  // Progress that arrives after the manager is gone lands in a queue nobody reads.
  options.progress = [queue](const DownloadProgress& p) {
    ManagerEvent e;
    e.kind = ManagerEvent::Kind::progress;
    e.progress = p;
    queue->push(std::move(e));
  };
  ZemoEngine* eng = engine;
  // The job keeps the cancel flag alive for the download that reads it.
  _run<PlanResult>([eng, flag, from = *from, to = *to, options] { return download_pair(*eng, from, to, options); },
                   [this](PlanResult) { _after_change(); });
}

void ModelManager::import_file() {
  if (busy || closed) return;
  // The dialog runs its own loop, in which the host may take the manager away.
  QPointer<ModelManager> self(this);
  auto path = _choose_file();
  // `self` comes before `closed`, which can't be read once the manager is gone. `busy` may have
  // changed while the dialog was open; _run tests it again.
  if (!self || !path || closed) return;
  ZemoEngine* eng = engine;
  _run<InstallResult>([eng, p = *path] { return eng->install_package(p); }, [this](InstallResult) { _after_change(); });
}

std::optional<std::filesystem::path> ModelManager::_choose_file() {
  // On the heap: the window may go (with its children) while the dialog runs.
  auto* dialog = new QFileDialog(window, QStringLiteral("导入离线模型"));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter(QStringLiteral("Argos model (*.argosmodel)"));
  dialog->setAccessibleName(QStringLiteral("导入离线模型"));
  file_dialog = dialog;
  // `file_dialog` lets close() reject the dialog, but it goes with the manager. This local pointer
  // still tells, after exec() returns, whether the dialog itself survived.
  QPointer<QFileDialog> guard(dialog);
  int answer = dialog->exec();
  if (!guard) return std::nullopt;
  QStringList files = dialog->selectedFiles();
  dialog->deleteLater();
  if (answer != QDialog::Accepted || files.isEmpty() || files.front().isEmpty()) return std::nullopt;
  return std::filesystem::path(files.front().toStdU16String());
}

void ModelManager::cancel_download() { cancel->store(true, std::memory_order_release); }

// Has no check of its own: _run ignores the request while a job runs, and the status line is left
// alone.
void ModelManager::refresh() {
  ZemoEngine* eng = engine;
  _run<std::vector<PairRecord>>([eng] { return eng->installed_pairs(); },
                                [this](std::vector<PairRecord> pairs) { _pairs_done(std::move(pairs)); });
}

void ModelManager::_pairs_done(std::vector<PairRecord> pairs) {
  // Rows and `installed` are filled in the same order; remove_selected relies on this when it uses
  // the row number as an index.
  installed = std::move(pairs);
  list->clear();
  for (const auto& p : installed) list->addItem(q(pair_row(p)));
}

void ModelManager::remove_selected() {
  if (busy || closed) return;
  auto selected = list->selectedItems();
  if (selected.isEmpty()) return;
  int row = list->row(selected.front());
  if (row < 0 || static_cast<std::size_t>(row) >= installed.size()) return;
  // A copy, because the timer keeps running while the question is open and `installed` may be
  // replaced.
  PairRecord pair = installed[static_cast<std::size_t>(row)];
  QPointer<ModelManager> self(this);
  bool yes = _confirm_removal(pair);
  if (!self || !yes || closed) return;
  ZemoEngine* eng = engine;
  // _run stores the result of the work in a variable, which void does not allow; monostate stands
  // for "no result".
  _run<std::monostate>(
      [eng, pair] {
        eng->remove_package(pair.source, pair.target);
        return std::monostate{};
      },
      [this](std::monostate) { _after_change(); });
}

bool ModelManager::_confirm_removal(const PairRecord& pair) {
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("移除模型"),
                              q("移除 " + pair.source + " → " + pair.target + "？可重新下载。"),
                              QMessageBox::Yes | QMessageBox::No, window);
  box->setAccessibleName(QStringLiteral("移除模型"));
  question = box;
  QPointer<QMessageBox> guard(box);
  int answer = box->exec();
  if (!guard) return false;
  box->deleteLater();
  return answer == QMessageBox::Yes;
}

void ModelManager::_after_change() {
  progress->setValue(0);
  status->setText(QStringLiteral("完成。可返回阅读窗口翻译。"));
  // Goes before on_change, which may destroy the manager, so nothing after that call may touch a
  // member. The listing writes no status, so the text above stays.
  refresh();
  // At once, not after the refresh.
  if (on_change) on_change();
}

// `closed` is set first, so that the handlers waiting in a dialog's loop see it when the
// rejections below let them return, and _poll drops what is left in the queue. A second call does
// nothing.
void ModelManager::close() {
  if (closed) return;
  closed = true;
  cancel->store(true, std::memory_order_release);
  pool->shutdown();
  poll_timer->stop();
  if (file_dialog) file_dialog->reject();
  if (question) question->reject();
  if (window) {
    window->removeEventFilter(this);
    window->hide();
    // Deferred, because close() may be running inside the window's own close event.
    window->deleteLater();
  }
}

// --- opening

ModelManager* open_manager(QWidget* host, ZemoEngine* engine, ModelManager::ChangeCallback on_change) {
  if (!host) throw std::invalid_argument("open_manager needs a host window");
  for (ModelManager* m : host->findChildren<ModelManager*>(Qt::FindDirectChildrenOnly)) {
    // A closed manager stays a child of the host until the host goes, so it is passed over and a
    // new one is made.
    if (m->closed || !m->window) continue;
    QWidget* w = m->window;
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
    return m;
  }
  auto* w = new QWidget(host, Qt::Window);
  auto* m = new ModelManager(w, engine, std::move(on_change));
  // The parent is the host, not the window: closing the window must not destroy the manager in the
  // middle of its own handler.
  m->setParent(host);
  w->show();
  return m;
}

// --- stand-alone

namespace {

// Qt ends the process when no platform plugin starts (an unreachable
// display, say). While the application object is built, its messages are
// held back; a fatal one becomes our message and status 1.
struct HeldMessage {
  QtMsgType type;
  std::string category, file, function;
  int line;
  QString text;
};
std::vector<HeldMessage>* held_messages = nullptr;

// Copies each string, as the context holds bare pointers. On a fatal message the first held
// "qt.qpa" text gives the reason, or else the first line of the fatal text. _Exit leaves at once,
// without running destructors for a half-built application.
void hold_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::string detail;
    for (const auto& m : *held_messages)
      if (m.category.rfind("qt.qpa", 0) == 0) {
        detail = s(m.text);
        break;
      }
    if (detail.empty()) detail = s(text.section(QLatin1Char('\n'), 0, 0));
    std::string message = "无法打开语言包管理窗口：无法连接图形显示（" + detail + "）。\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  held_messages->push_back({type, context.category ? context.category : "", context.file ? context.file : "",
                            context.function ? context.function : "", context.line, text});
}

}  // namespace

int main(const std::optional<std::filesystem::path>& root, const std::string& program) {
  // A platform chosen by hand may need no display (offscreen, vnc);
  // otherwise a session without one is refused before Qt is asked.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !platform::display_available())
    throw std::runtime_error(NO_DISPLAY);

  // Qt keeps these for the application's lifetime, which ends here.
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  int argc = 1;
  std::vector<HeldMessage> held;
  held_messages = &held;
  QtMessageHandler previous = qInstallMessageHandler(hold_message);
  auto app = std::make_unique<QApplication>(argc, argv);
  // The earlier handler is back before the held messages are replayed, so they reach it in their
  // original order and are not collected again.
  qInstallMessageHandler(previous);
  held_messages = nullptr;
  for (const auto& m : held) {
    QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(), m.category.c_str());
    qt_message_output(m.type, context, m.text);
  }
  // The loop ends through the window's destroyed signal connected below, not when the last visible
  // window closes.
  QApplication::setQuitOnLastWindowClosed(false);

  auto engine = std::make_unique<ZemoEngine>(root);
  QPointer<QWidget> window = new QWidget;
  window->setAccessibleName(QString::fromUtf8(TITLE));
  auto manager = std::make_unique<ModelManager>(window, engine.get());
  QObject::connect(window, &QObject::destroyed, app.get(), &QCoreApplication::quit);
  window->show();
  app->exec();
  // Null, and so without effect, when close() already destroyed the window; this covers a loop
  // that ended in another way.
  delete window;

  // A cancelled download stops at its next chunk and removes its working
  // files; let it finish without a window. A job that will not end keeps
  // the engine (the process is ending anyway).
  manager->pool->shutdown();
  if (!manager->pool->wait_idle(std::chrono::seconds(60))) (void)engine.release();
  // The manager goes before the engine it points to.
  manager.reset();
  return 0;
}

}  // namespace zemo::manager
