/*
 * Runs the main translator window: it builds the widgets, answers the user's actions and sends
 * slow work such as translation, look-ups, key access, downloads and speech to other threads.
 * Those report back through _after, a locked queue of callbacks that the GUI thread runs, so
 * widget updates stay on that thread. A result counts only if _generation, raised by edits and new
 * requests, is still the one it started with; _busy keeps translation, selection capture and
 * download from overlapping. What is on screen is held in `current`, which _render turns into
 * output, links and the extras row. exit() sets _closed first, which makes later callbacks drop
 * out.
 */
#include "desktop/ui/app.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/platform/self.h"
#include "common/platform/thread.h"
#include "common/utf8.h"
#include "desktop/core/context.h"
#include "desktop/core/languages.h"
#include "desktop/core/logic.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/inbox.h"
#include "desktop/ui/output_box.h"
#include "desktop/ui/settings.h"
#include "offline/detection.h"
#include "offline/route.h"

namespace zemo::desktop {

namespace {

// std::string holds UTF-8 throughout this code, QString does not; q and s are the two directions
// of that conversion.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string s(const QString& v) { return v.toUtf8().toStdString(); }

// Only differences between two values mean anything. The steady clock keeps the repeat check in
// _selection_done from being upset when the system time is changed.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// An exception_ptr can be examined only by rethrowing it. The pointer must not be null, so callers
// test job.ok() first.
std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "未知错误。";
  }
}

// Widths "in characters", as the layout rules give them.
int chars(const QWidget* w, int n) { return w->fontMetrics().horizontalAdvance(QLatin1Char('0')) * n; }

// Adds a container widget to the parent and hands back its empty horizontal layout through
// `layout`; the return value is the container, needed only by callers that show or hide the row as
// a whole.
QWidget* row(QVBoxLayout* parent, int l, int t, int r, int b, QHBoxLayout** layout) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(l, t, r, b);
  h->setSpacing(0);
  parent->addWidget(w);
  *layout = h;
  return w;
}

QPushButton* button(const char* text, const char* name) {
  auto* b = new QPushButton(QString::fromUtf8(text));
  b->setAccessibleName(QString::fromUtf8(name));
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

QComboBox* chooser(const std::vector<std::string_view>& labels, int width_chars, const char* name) {
  auto* c = new QComboBox;
  for (auto l : labels) c->addItem(q(l));
  c->setEditable(false);
  c->setMinimumContentsLength(width_chars);
  // Makes the width follow width_chars instead of the longest label, so the bar keeps its size
  // whatever languages are listed.
  c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  c->setMaxVisibleItems(16);
  c->setAccessibleName(QString::fromUtf8(name));
  return c;
}

// A context look-up without a stored key: the settings open instead.
struct NoContextKey : std::exception {};

// Told apart by type, not by message, so that _lookup can open the settings for this one case.
// Other exceptions, including ones not derived from std::exception, give false.
bool is_no_context_key(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const NoContextKey&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A code the table does not know, for example from an edited preferences file, shows the fallback
// label; the boxes are set by label and would ignore an unknown one.
std::string label_or(const Table& table, std::string_view code, std::string_view fallback) {
  auto v = table.find(code);
  return std::string(v ? *v : fallback);
}

}  // namespace

// Worked out once and kept for the life of the process. Font queries need the application object,
// so the first call must come after it exists.
QString text_font_family() {
  static const QString family = [] {
    const QStringList families = QFontDatabase::families();
    // The order is the preference: the first installed family wins.
    for (const char* f : {"Microsoft YaHei UI", "Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei"})
      if (families.contains(QString::fromUtf8(f))) return QString::fromUtf8(f);
    return QString::fromUtf8("Sans Serif");
  }();
  return family;
}

// Puts the window 16 pixels right of and below the point, then pulls it back into the work area.
// For an area of 1920 by 1040, a 640 by 560 window and the point (1800, 900), left is min(1816,
// 1272) = 1272 and top is min(916, 440) = 440. The inner max covers a window larger than the area:
// its left and top edges then stay visible.
std::pair<int, int> place_near(int x, int y, int width, int height, const WorkArea& a) {
  int left = std::min(std::max(x + 16, a.left), std::max(a.left, a.right - width - 8));
  int top = std::min(std::max(y + 16, a.top), std::max(a.top, a.bottom - height - 40));
  return {left, top};
}

QIcon window_icon(const QPixmap& image) {
  QIcon icon;
  if (image.isNull()) return icon;
  // Scaled copies are stored per size so that small icons are smoothed from the full image and not
  // reduced by whoever draws them.
  for (int size : {16, 24, 32, 48, 64, 128})
    icon.addPixmap(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  return icon;
}

std::filesystem::path inbox_path() { return data_dir() / "inbox.jsonl"; }

// Leaves one JSON line in the inbox file, which _check_inbox of the running client picks up. A
// line with false is read there and has no effect.
void post_to_running_instance(bool show) {
  try {
    std::filesystem::create_directories(data_dir());
  } catch (...) {
  }
  // Any failure is ignored: the running client then simply does not come forward.
  append_to_inbox(inbox_path(), show ? "{\"show\": true}\n" : "{\"show\": false}\n");
}

// --- MainWindow

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) { setAccessibleName(QStringLiteral("zemo")); }

// With a handler set, Qt must not close the window itself, as hide_or_exit may want to keep it
// hidden beside the tray. exit() clears the handler, after which a close event takes its normal
// course.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (on_close) {
    event->ignore();
    on_close();
  } else {
    QWidget::closeEvent(event);
  }
}

// --- construction

ZemoApp::ZemoApp(MainWindow* root_window, ZemoEngine* eng, AppOptions options)
    : root(root_window),
      engine(eng),
      engine_error(std::move(options.engine_error)),
      pool(std::make_unique<WorkerPool>("zemo-translate", 1)),
      extra_pool(std::make_unique<WorkerPool>("zemo-lookup", 2)),
      key_pool(std::make_unique<WorkerPool>("zemo-keys", 2)),
      preferences(options.fixed_preferences ? DEFAULTS : load_preferences(std::nullopt, &preferences_unreadable_)),
      keys(std::move(options.keys)),
      integrations(std::move(options.integrations)) {
  // Settings that are there but could not be read are never written over
  // with the defaults that stand in for them this time.
  save_preferences_ = !options.fixed_preferences && !preferences_unreadable_;
  // Without an engine the window still opens and inference stays null; translate() then reports
  // engine_error before it submits work that would use either.
  if (engine) inference = std::make_unique<InferenceClient>(engine->root.string(), options.child_program);
  if (!keys) keys.emplace();
  if (!integrations.download)
    integrations.download = [](ZemoEngine& e, std::string_view s, std::string_view t, const DownloadPairOptions& o) {
      return download_pair(e, s, t, o);
    };

  root->setWindowTitle(QStringLiteral("zemo"));
  // 96 dpi counts as scale 1: at 144 dpi the window opens at 960 by 840. Lower densities do not
  // shrink it.
  double scale = std::max(1.0, root->logicalDpiX() / 96.0);
  root->resize(static_cast<int>(640 * scale), static_cast<int>(560 * scale));
  root->setMinimumSize(static_cast<int>(600 * scale), static_cast<int>(480 * scale));
  _apply_topmost(preferences.value("topmost", true));

  QPixmap image;
  if (image.load(QString::fromStdString(brand_image_path().string()))) {
    icon_image = image;
    // Before the native window exists, so that it is mapped with its icon.
    QIcon icon = window_icon(image);
    QApplication::setWindowIcon(icon);
    root->setWindowIcon(icon);
  }

  _build_ui();
  // Needs the choosers that _build_ui has just created.
  _set_languages();
  root->ensurePolished();
  if (root->layout()) root->layout()->activate();
  // Asking for the id creates the native window, so the layout is settled beforehand. The
  // watcher's callback reads this value through load(), possibly from its own thread.
  _hwnd = static_cast<NativeWindow>(root->winId());  // renewed whenever the window is shown

  // A failed start is not handled here: the object keeps its error and _welcome shows it in place
  // of the usual hint.
  hotkey = _make_hotkey(preferences.value("hotkey", std::string(DEFAULT_HOTKEY)));
  if (hotkey) hotkey->start();
  _start_region_capture();

  if (integrations.make_watcher) {
    // The watcher may call from a thread of its own, so the capture is queued for the GUI thread
    // instead of being started directly.
    watcher = integrations.make_watcher([this] { _after([this] { _capture_selection(true); }); },
                                        [this] { return _hwnd.load(); });
    // If the watcher cannot start, the preference is turned off as well, so that the tray and the
    // settings do not show a feature as active that is not running.
    if (preferences.value("auto_selection", false) && watcher && !watcher->start())
      preferences["auto_selection"] = false;
  }

  root->on_close = [this] { hide_or_exit(); };

  if (integrations.make_tray) {
    TrayCallbacks cb;
    // Like the hotkey and the watcher, the tray reaches the window only through the queue,
    // whatever thread its menu runs on.
    cb.show = [this] { _after([this] { show_window(); }); };
    cb.quit_app = [this] { _after([this] { exit(); }); };
    cb.clipboard = [this] { _after([this] { translate_clipboard(); }); };
    // The menu leaves the screen before the screen is frozen.
    cb.region = [this] { _after([this] { capture_region(250); }); };
    cb.settings = [this] { _after([this] { open_settings("阅读"); }); };
    cb.auto_selection = [this] { _after([this] { toggle_auto_selection(); }); };
    cb.auto_selection_checked = [this] { return preferences.value("auto_selection", false); };
    cb.hotkey_label = [this] { return hotkey_label(preferences.value("hotkey", std::string(DEFAULT_HOTKEY))); };
    tray = integrations.make_tray(std::move(cb));
    if (tray) tray->start();
  }

  if (integrations.prepare_capture) integrations.prepare_capture();
  // Comes after the hotkey's start, since it reports that start's error if there was one.
  _welcome();
  if (options.start_hidden)
    root->hide();
  else
    root->show();
  // The periodic drain starts last, when the parts its callbacks may use have been set up.
  _arm_drain();
}

// Handles destruction without a prior exit(). _closed goes first so that callbacks arriving while
// the helpers stop are dropped. Preferences are not saved here and on_exit is not called.
ZemoApp::~ZemoApp() {
  if (!_closed) {
    _closed = true;
    if (hotkey) hotkey->stop();
    if (watcher) watcher->stop();
    if (tray) tray->stop();
    if (inference) inference->close();
    _download_cancel->store(true);
    pool->shutdown();
    extra_pool->shutdown();
    key_pool->shutdown();
  }
}

// Returns null when the platform offers no hotkey, so callers check before use. The false passed
// on marks the capture as asked for by the user, which makes failures visible.
std::unique_ptr<HotkeyHandle> ZemoApp::_make_hotkey(const std::string& choice) {
  if (!integrations.make_hotkey) return nullptr;
  return integrations.make_hotkey([this] { _after([this] { _capture_selection(false); }); }, choice);
}

void ZemoApp::_build_ui() {
  QFont text_font(text_font_family(), 11);
  auto* v = new QVBoxLayout(root);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  // Each row() call points h at a new layout, so the addWidget and addSpacing calls after it fill
  // that row. The order of the calls is the order on screen from top to bottom.
  QHBoxLayout* h = nullptr;

  // Language bar.
  row(v, 10, 10, 10, 4, &h);
  auto* source_label = new QLabel(QStringLiteral("原文"));
  h->addWidget(source_label);
  h->addSpacing(5);
  source = chooser(LABELS, 13, "原文语言");
  source_label->setBuddy(source);
  h->addWidget(source);
  h->addSpacing(6);
  swap_button = button("交换", "交换");
  swap_button->setMinimumWidth(chars(swap_button, 5));
  h->addWidget(swap_button);
  h->addSpacing(6);
  auto* target_label = new QLabel(QStringLiteral("目标"));
  h->addWidget(target_label);
  h->addSpacing(5);
  target = chooser(TARGET_LABELS, 13, "目标语言");
  target_label->setBuddy(target);
  h->addWidget(target);
  h->addSpacing(5);
  h->addStretch(1);
  pin = new QCheckBox(QStringLiteral("置顶"));
  pin->setAccessibleName(QStringLiteral("置顶"));
  pin->setChecked(preferences.value("topmost", true));
  h->addSpacing(6);
  h->addWidget(pin);
  h->addSpacing(6);
  region_button = button("截图翻译", "截图翻译");
  h->addWidget(region_button);
  h->addSpacing(6);
  settings_button = button("设置", "设置");
  h->addWidget(settings_button);

  // Options bar.
  row(v, 10, 0, 10, 6, &h);
  auto* fallback_label = new QLabel(QStringLiteral("识别不确定时按"));
  h->addWidget(fallback_label);
  h->addSpacing(5);
  fallback = chooser(TARGET_LABELS, 12, "识别不确定时按");
  fallback_label->setBuddy(fallback);
  h->addWidget(fallback);
  h->addSpacing(5);
  h->addWidget(new QLabel(QStringLiteral("处理")));
  h->addStretch(1);

  // Input box.
  input = new QPlainTextEdit;
  input->setAccessibleName(QStringLiteral("原文输入"));
  input->setFont(text_font);
  input->setUndoRedoEnabled(true);
  input->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Tab moves on to the next control instead of entering a tab, which keeps the window usable from
  // the keyboard.
  input->setTabChangesFocus(true);
  input->document()->setDocumentMargin(4);
  // Room for six lines plus the document margin and frame at both ends and 4 spare pixels: with a
  // line spacing of 18 and a frame of 1 that is 108 + 8 + 2 + 4 = 122.
  input->setFixedHeight(input->fontMetrics().lineSpacing() * 6 + 2 * 4 + 2 * input->frameWidth() + 4);
  {
    auto* w = new QWidget;
    auto* hl = new QHBoxLayout(w);
    hl->setContentsMargins(10, 0, 10, 6);
    hl->addWidget(input);
    v->addWidget(w);
  }

  // Action bar.
  row(v, 10, 0, 10, 4, &h);
  translate_button = button("翻译  (Ctrl+Enter)", "翻译  (Ctrl+Enter)");
  h->addWidget(translate_button);
  h->addSpacing(6);
  speak_original_button = button("朗读原文", "朗读原文");
  h->addWidget(speak_original_button);
  h->addSpacing(6);
  speak_button = button("朗读译文", "朗读译文");
  h->addWidget(speak_button);
  h->addSpacing(6);
  copy_button = button("复制结果", "复制结果");
  h->addWidget(copy_button);
  h->addSpacing(6);
  auto_speak = new QCheckBox(QStringLiteral("自动朗读原文"));
  auto_speak->setAccessibleName(QStringLiteral("自动朗读原文"));
  auto_speak->setChecked(preferences.value("auto_speak", false));
  h->addWidget(auto_speak);
  h->addStretch(1);
  exit_button = button("退出", "退出");
  h->addWidget(exit_button);

  // Status line.
  status = new QLabel(QStringLiteral("就绪"));
  status->setStyleSheet(QStringLiteral("color: #555;"));
  status->setWordWrap(true);
  status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  {
    auto* w = new QWidget;
    auto* hl = new QHBoxLayout(w);
    hl->setContentsMargins(10, 2, 10, 4);
    hl->addWidget(status, 1);
    v->addWidget(w);
  }

  // Download row, shown by the request lifecycle just above the output.
  download_row = row(v, 10, 0, 10, 6, &h);
  download_row->setAccessibleName(QStringLiteral("下载语言包"));
  download_label = new QLabel;
  // Its name is its text, which changes; the description says what it is.
  download_label->setAccessibleDescription(QStringLiteral("下载信息"));
  download_label->setWordWrap(true);
  download_label->setMaximumWidth(460);
  h->addWidget(download_label, 1);
  download_progress = new QProgressBar;
  download_progress->setAccessibleName(QStringLiteral("下载进度"));
  download_progress->setRange(0, 0);  // indeterminate
  download_progress->setTextVisible(false);
  download_progress->setFixedWidth(110);
  h->addSpacing(6);
  h->addWidget(download_progress);
  h->addSpacing(6);
  download_button = button("下载语言包", "下载语言包");
  h->addWidget(download_button);
  cancel_button = button("取消", "取消下载");
  h->addSpacing(6);
  h->addWidget(cancel_button);
  download_progress->hide();
  cancel_button->hide();
  download_row->hide();

  // Output box: all remaining space.
  output = new OutputBox;
  output->setAccessibleName(QStringLiteral("译文"));
  output->setFont(text_font);
  output->document()->setDocumentMargin(6);
  output->setMinimumHeight(output->fontMetrics().lineSpacing() * 4);
  {
    auto* w = new QWidget;
    auto* hl = new QHBoxLayout(w);
    hl->setContentsMargins(10, 0, 10, 6);
    hl->addWidget(output);
    v->addWidget(w, 1);
  }

  // Extras row at the bottom edge.
  row(v, 10, 0, 10, 8, &h);
  extras = h->parentWidget();
  extras->setAccessibleName(QStringLiteral("阅读辅助"));
  h->setSpacing(6);
  // The first string of each pair is the key for extra_button(). The connections below use its
  // result without a null check, so a key changed here must be changed there and in _update_extras
  // too.
  const std::pair<const char*, const char*> aids[] = {
      {"oxford", "牛津 ↗"},          {"cambridge", "剑桥英汉 ↗"}, {"community", "社区新词"},
      {"context", "语境 / Slang 解释"}, {"chinese", "查读音"},       {"zdic", "汉典释义 ↗"},
  };
  for (auto [key, text] : aids) {
    auto* b = button(text, text);
    b->hide();
    h->addWidget(b);
    extra_buttons.emplace_back(key, b);
  }
  h->addStretch(1);
  // A fixed height keeps the output box still while buttons come and go;
  // with none to show the row goes, leaving no empty strip at the bottom.
  extras->setFixedHeight(extra_buttons[0].second->sizeHint().height() + 8);
  extras->hide();

  // Commands.
  connect(source, &QComboBox::activated, this, [this] { _invalidate_and_save(); });
  // `activated` fires when the user picks an entry but not on setCurrentText, so _set_languages
  // and _swap can set the boxes without triggering a save for each one.
  connect(target, &QComboBox::activated, this, [this] { _invalidate_and_save(); });
  connect(fallback, &QComboBox::activated, this, [this] { _invalidate_and_save(); });
  connect(swap_button, &QPushButton::clicked, this, [this] { _swap(); });
  connect(settings_button, &QPushButton::clicked, this, [this] { open_settings("阅读"); });
  // Our own window steps aside for the picture and comes back after.
  connect(region_button, &QPushButton::clicked, this, [this] { capture_region(250, true); });
  connect(pin, &QCheckBox::clicked, this, [this] { _toggle_topmost(); });
  // The signal fires when the modified flag flips, not on each key. _input_changed clears the flag
  // every time it sees it set, so that the next edit flips it again.
  connect(input->document(), &QTextDocument::modificationChanged, this, [this](bool) { _input_changed(); });
  connect(translate_button, &QPushButton::clicked, this, [this] { translate(); });
  connect(speak_original_button, &QPushButton::clicked, this, [this] { _speak_original(); });
  connect(speak_button, &QPushButton::clicked, this, [this] { _speak(); });
  connect(copy_button, &QPushButton::clicked, this, [this] { _copy_result(); });
  // `clicked` is not emitted by setChecked, so update_preference can set this box without causing
  // a second save.
  connect(auto_speak, &QCheckBox::clicked, this, [this] { _save_preferences(); });
  connect(exit_button, &QPushButton::clicked, this, [this] { exit(); });
  connect(download_button, &QPushButton::clicked, this, [this] { _download_missing(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { _cancel_download(); });
  connect(output, &OutputBox::linkPressed, this, [this](const QString& tag) {
    // Tags are handed out anew with each rendering; one that is no longer known is ignored.
    auto it = _links.find(s(tag));
    if (it != _links.end()) open_url(it->second);
  });
  // Read at the time of the click and taken from what is displayed, not from the input box, which
  // may have been edited since.
  auto text_of = [this] { return current.text.value_or(""); };
  connect(extra_button("oxford"), &QPushButton::clicked, this, [this, text_of] { open_url(oxford_url(text_of())); });
  connect(extra_button("cambridge"), &QPushButton::clicked, this,
          [this, text_of] { open_url(cambridge_url(text_of())); });
  connect(extra_button("community"), &QPushButton::clicked, this, [this] { _lookup("community"); });
  connect(extra_button("context"), &QPushButton::clicked, this, [this] { _lookup("context"); });
  connect(extra_button("chinese"), &QPushButton::clicked, this, [this] { _toggle_chinese(); });
  connect(extra_button("zdic"), &QPushButton::clicked, this,
          [this, text_of] { open_url(chinese_dictionary_url(text_of())); });

  // Qt has separate codes for the main Enter key (Return) and the one on the number pad (Enter).
  for (auto seq : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    auto* sc = new QShortcut(seq, root);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, [this] { translate(); });
  }
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), root);
  esc->setContext(Qt::WindowShortcut);
  connect(esc, &QShortcut::activated, this, [this] { hide_or_exit(); });
  // The input box would take Ctrl+Return as a line break before the shortcut sees it.
  input->installEventFilter(this);
}

bool ZemoApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == input && event->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(event);
    // Tests only that Ctrl is among the modifiers, so Ctrl+Shift+Enter translates as well.
    // Returning true keeps the key from the input box; other events go on to it unchanged.
    if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && (k->modifiers() & Qt::ControlModifier)) {
      translate();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// Returns null for an unknown key.
QPushButton* ZemoApp::extra_button(const std::string& key) const {
  for (const auto& [k, b] : extra_buttons)
    if (k == key) return b;
  return nullptr;
}

std::string ZemoApp::output_text() const { return s(output->toPlainText()); }

// --- queue

void ZemoApp::_after(std::function<void()> callback) {
  // After closing has begun, new callbacks are dropped, so workers that finish late need no check
  // of their own.
  if (_closed) return;
  bool first;
  {
    std::lock_guard lock(_ui_queue_lock);
    // Only the callback that finds the queue empty posts an event. Three callbacks queued in quick
    // succession thus cause one wake-up that runs them all.
    first = _ui_queue.empty();
    _ui_queue.push_back(std::move(callback));
  }
  // Work that arrives between two drains runs as soon as the GUI thread is
  // free instead of up to a period later; the periodic drain stays the
  // bound. Posting an event is safe from any thread and touches no widget.
  if (first) QMetaObject::invokeMethod(this, [this] { _run_queued(); }, Qt::QueuedConnection);
}

// A single-shot timer armed again at the end of each drain, so a drain that takes long cannot have
// others piling up behind it.
void ZemoApp::_arm_drain() {
  if (_closed) return;
  QTimer::singleShot(DRAIN_MS, this, [this] { _drain_ui_queue(); });
}

void ZemoApp::_run_queued() {
  // A modal box inside a callback holds back the rest of the queue.
  if (_closed || in_drain_) return;
  in_drain_ = true;
  std::vector<std::function<void()>> taken;
  {
    // The queue is swapped out under the lock and run without it. Callbacks may therefore call
    // _after themselves; what they add waits for a later run, and other threads are not blocked
    // meanwhile.
    std::lock_guard lock(_ui_queue_lock);
    taken.swap(_ui_queue);
  }
  for (auto& cb : taken) {
    // One of the callbacks may have been exit(); those after it must not run on a window that has
    // been shut down.
    if (_closed) break;
    try {
      cb();
    } catch (const std::exception& e) {
      // A callback that fails unexpectedly is reported like any other error;
      // the drain goes on.
      _error(e.what());
    } catch (...) {
      _error("未知错误。");
    }
  }
  // Callbacks queued while this run was held up may have had their posted event turned away by the
  // guard above. As the queue is then not empty, no further event is posted for them, and the
  // periodic drain picks them up.
  in_drain_ = false;
}

void ZemoApp::_drain_ui_queue() {
  if (_closed) return;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The difference in nanoseconds over 1e6 gives milliseconds: 32000000 becomes 32. A last value
  // of 0 marks the first drain, which has no gap to measure.
  if (last_drain_ns_ != 0) longest_gap_ms_ = std::max(longest_gap_ms_, (now - last_drain_ns_) / 1e6);
  last_drain_ns_ = now;
  _run_queued();
  ++_inbox_tick;
  // Looks for the inbox file on every sixteenth drain, which spares the disk a check on each one.
  // _closed is tested again because a callback just run may have ended the application.
  if (!_closed && _inbox_tick % 16 == 0) _check_inbox();
  // A modal box inside a callback holds the drain; its time is not a gap.
  last_drain_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
  _arm_drain();
}

void ZemoApp::_check_inbox() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path inbox = inbox_path();
  if (!fs::exists(inbox, ec)) return;
  // The process id in the name keeps the claimed files of two processes apart.
  fs::path claimed = inbox.parent_path() / ("inbox-" + std::to_string(platform::current_process_id()) + ".jsonl");
  std::optional<std::string> content = claim_inbox(inbox, claimed);
  if (!content) return;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    // The false argument makes the parser return a discarded value instead of throwing, so one
    // damaged line is skipped and the lines after it still count.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto it = j.find("show");
    // The type is checked before get<bool>(), which throws for other types. The window comes
    // forward where it is, since no cursor position belongs to this request.
    if (it != j.end() && it->is_boolean() && it->get<bool>()) show_window(false);
  }
}

// --- show, hide, exit

void ZemoApp::_apply_topmost(bool on) {
  // Before the window exists the toolkit's flag decides; afterwards the
  // window manager is asked directly, since changing the toolkit's flags
  // makes it hide the window and create a new native one.
  QWindow* w = root->windowHandle();
  if (!w || !w->isExposed())
    root->setWindowFlag(Qt::WindowStaysOnTopHint, on);
  else
    set_always_on_top(static_cast<NativeWindow>(w->winId()), on);
}

// With near_cursor the window is also moved beside the pointer; otherwise it keeps its place. It
// must run on the GUI thread, which is why the tray's callback queues it.
void ZemoApp::show_window(bool near_cursor) {
  if (_closed) return;
  if (root->isMinimized())
    root->showNormal();
  else
    root->show();
  if (near_cursor) {
    // Pending layout changes are carried out first, because the frame size read below decides
    // where the window fits.
    QCoreApplication::sendPostedEvents(root, QEvent::LayoutRequest);
    if (root->layout()) root->layout()->activate();
    QPoint p = QCursor::pos();
    QRect frame = root->frameGeometry();
    WorkArea area;
    if (auto a = work_area(p.x(), p.y())) {
      area = *a;
    } else if (QScreen* screen = QGuiApplication::screenAt(p) ? QGuiApplication::screenAt(p)
                                                                : QGuiApplication::primaryScreen()) {
      QRect r = screen->availableGeometry();
      // The right and bottom edges are computed from width and height because QRect::right() is
      // one less: a screen at 0 with width 1920 gives 1920 here, the edge place_near expects, and
      // not 1919.
      area = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    }
    auto [left, top] = place_near(p.x(), p.y(), frame.width(), frame.height(), area);
    root->move(left, top);
  }
  _raise_when_mapped(100);
}

// A window manager ignores state and focus requests for a window it has not
// mapped yet, so a window just shown is asked once it is (within ~1 s).
void ZemoApp::_raise_when_mapped(int tries) {
  // Ends the retries when the window has been hidden again in the meantime.
  if (_closed || !root->isVisible()) return;
  QWindow* w = root->windowHandle();
  if (!w || !w->isExposed()) {
    if (tries > 0) QTimer::singleShot(10, this, [this, tries] { _raise_when_mapped(tries - 1); });
    return;
  }
  // The toolkit may have made a new native window for the shown one.
  _hwnd = static_cast<NativeWindow>(w->winId());
  _apply_topmost(true);
  root->raise();
  // The window was put on top above even when it is not pinned, to lift it over the active
  // program. After 300 ms this is undone, and the box is read again then in case the user has
  // pinned the window since.
  if (!pin->isChecked()) {
    QTimer::singleShot(300, this, [this] {
      if (!_closed && !pin->isChecked()) _apply_topmost(false);
    });
  }
  root->activateWindow();
  force_foreground(_hwnd);
}

void ZemoApp::hide_or_exit() {
  // Hiding is chosen only when a tray icon is there to bring the window back; without one, closing
  // ends the application.
  if (tray && tray->available()) {
    _save_preferences();
    root->hide();
  } else {
    exit();
  }
}

void ZemoApp::exit() {
  if (_closed) return;
  // Set before anything is stopped: a second call returns at once, and callbacks from helpers that
  // are just stopping are no longer queued.
  _closed = true;
  _save_preferences();
  if (hotkey) hotkey->stop();
  _stop_region_capture();
  if (watcher) watcher->stop();
  if (tray) tray->stop();
  if (integrations.stop_speech) integrations.stop_speech();
  if (inference) inference->close();
  if (integrations.release_capture) integrations.release_capture();
  // The download runs on a thread outside the pools, so this flag is how it is told to stop.
  _download_cancel->store(true);
  pool->shutdown();
  extra_pool->shutdown();
  key_pool->shutdown();
  _mutex.reset();
  if (settings_window) settings_window->close();
  // With the handler gone, a later close event is passed to Qt instead of leading back into
  // hide_or_exit.
  root->on_close = nullptr;
  root->hide();
  if (on_exit) on_exit();
}

// One limit is shared by the three pools: with 1000 ms, if the first takes 700, the second gets at
// most the 300 left. A negative rest is raised to 0, so a pool is still asked after time has run
// out, and the result is true only if each was idle.
bool ZemoApp::wait_for_workers(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool a = pool->wait_idle(limit);
  auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  bool b = extra_pool->wait_idle(std::max(rest, std::chrono::milliseconds(0)));
  rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  bool c = key_pool->wait_idle(std::max(rest, std::chrono::milliseconds(0)));
  return a && b && c;
}

// --- main window operations

void ZemoApp::_welcome() {
  std::string choice = preferences.value("hotkey", std::string(DEFAULT_HOTKEY));
  // A hotkey that could not be registered takes the place of the hint, which would advertise a key
  // that does nothing.
  if (hotkey && hotkey->error()) {
    status->setText(q(*hotkey->error()));
    return;
  }
  status->setText(q("选中文字后按 " + hotkey_label(choice) + " 翻译；也可以把文字粘贴到上面，按 Ctrl+Enter。"));
}

// A failing engine leaves the list empty rather than out of date, and the error is shown.
void ZemoApp::_refresh_installed_pairs() {
  _installed_pairs.clear();
  if (!engine) return;
  try {
    _installed_pairs = engine->installed_pairs();
  } catch (const std::exception& e) {
    _installed_pairs.clear();
    _error(e.what());
  }
}

// The stored codes are turned into labels because the boxes are set by their text; setCurrentText
// on a box that cannot be edited selects the matching entry and does nothing without one.
void ZemoApp::_set_languages() {
  _refresh_installed_pairs();
  source->setCurrentText(q(label_or(SOURCE_LABELS, preferences.value("source", std::string("auto")), AUTO_LABEL)));
  target->setCurrentText(q(label_or(CODE_TO_LABEL, preferences.value("target", std::string("zh")), "中文（简体）")));
  fallback->setCurrentText(q(label_or(CODE_TO_LABEL, preferences.value("fallback", std::string("en")), "英语")));
}

// A label without a code counts as automatic detection.
std::string ZemoApp::_selected_source() const {
  auto v = SOURCE_CODES.find(s(source->currentText()));
  return std::string(v ? *v : AUTO_CODE);
}

static std::string code_of_label(const QString& text, std::string_view fallback) {
  std::string l = s(text);
  for (const auto& lang : LANGUAGES)
    if (lang.label == l) return std::string(lang.code);
  return std::string(fallback);
}

std::string ZemoApp::_selected_target() const { return code_of_label(target->currentText(), "zh"); }
std::string ZemoApp::_selected_fallback() const { return code_of_label(fallback->currentText(), "en"); }

std::string ZemoApp::_current_input() const { return s(input->toPlainText()); }

void ZemoApp::_input_changed() {
  if (replacing_) return;
  // Clearing the flag makes the document emit the signal once more, with the flag now off, so this
  // test also stops the recursion. Text set by _replace_input is filtered out one line earlier.
  if (input->document()->isModified()) {
    input->document()->setModified(false);
    _invalidate();
  }
}

// Makes results still under way obsolete: _translation_done, _selection_done and the look-up
// callback compare the number they started with and drop theirs if it differs.
void ZemoApp::_invalidate() { ++_generation; }

void ZemoApp::_invalidate_and_save() {
  _invalidate();
  _save_preferences();
}

void ZemoApp::_toggle_topmost() {
  _apply_topmost(pin->isChecked());
  _save_preferences();
}

// The widgets are the source for these five values, which are copied into `preferences` before
// each save. That happens even when nothing may be written, so the rest of the session still uses
// the current choices.
void ZemoApp::_save_preferences() {
  preferences["source"] = _selected_source();
  preferences["target"] = _selected_target();
  preferences["fallback"] = _selected_fallback();
  preferences["topmost"] = pin->isChecked();
  preferences["auto_speak"] = auto_speak->isChecked();
  if (!save_preferences_) {
    if (preferences_unreadable_) status->setText(QString::fromUtf8(PREFERENCES_UNREADABLE));
    return;
  }
  try {
    // A failed write is only mentioned in the status line; the settings in memory stay in force
    // until the program ends.
    save_preferences(preferences);
  } catch (const std::exception&) {
    status->setText(QStringLiteral("设置无法保存，请检查磁盘权限"));
  }
}

void ZemoApp::update_preference(const std::string& key, const nlohmann::json& value) {
  preferences[key] = value;
  // The box must change before the save, because _save_preferences copies its state back over the
  // value just stored. The same holds for the other keys kept by widgets: source, target, fallback
  // and topmost would be overwritten here by what their widgets show.
  if (key == "auto_speak" && value.is_boolean()) auto_speak->setChecked(value.get<bool>());
  _save_preferences();
}

// nullopt means success; a failure returns a message that can be empty, so callers must test for a
// value and not for text.
std::optional<std::string> ZemoApp::apply_hotkey(const std::string& choice) {
  // The old hotkey is released first, since it could otherwise be in the way of the new one.
  if (hotkey) hotkey->stop();
  auto next = _make_hotkey(choice);
  if (!next || !next->start()) {
    std::string err = next && next->error() ? *next->error() : "";
    // The preference has not been changed yet, so it still names the previous choice, which is
    // built and started again.
    hotkey = _make_hotkey(preferences.value("hotkey", std::string(DEFAULT_HOTKEY)));
    if (hotkey) hotkey->start();
    return err;
  }
  hotkey = std::move(next);
  update_preference("hotkey", choice);
  if (tray) tray->refresh();
  _welcome();
  return std::nullopt;
}

// The preference changes only after the watcher has started, so on failure the stored value still
// tells what is running. Unlike apply_hotkey, a missing message is replaced by a general one.
std::optional<std::string> ZemoApp::set_auto_selection(bool enabled) {
  if (enabled && (!watcher || !watcher->start())) {
    std::string err = watcher && watcher->error() ? *watcher->error() : "";
    return err.empty() ? std::string("无法开启划词自动翻译。") : err;
  }
  if (!enabled && watcher) watcher->stop();
  update_preference("auto_selection", enabled);
  if (tray) tray->refresh();
  return std::nullopt;
}

void ZemoApp::toggle_auto_selection() {
  if (auto err = set_auto_selection(!preferences.value("auto_selection", false))) {
    show_window();
    status->setText(q(*err));
  }
  // Brings an open settings window in line with the result. After a failed switch the preference
  // is unchanged, so the window shows the old state again.
  if (auto* w = qobject_cast<SettingsWindow*>(settings_window.data()))
    w->set_auto_selection(preferences.value("auto_selection", false));
}

void ZemoApp::open_settings(const std::string& tab) {
  if (auto* w = qobject_cast<SettingsWindow*>(settings_window.data()))
    w->show_tab(tab);
  else
    settings_window = new SettingsWindow(this, tab);
}

void ZemoApp::open_url(const std::string& address) {
  if (address.empty()) return;
  if (integrations.open_url)
    integrations.open_url(address);
  else
    QDesktopServices::openUrl(QUrl(q(address)));
}

void ZemoApp::_swap() {
  // A swap during a request would change languages and text beneath a result still being computed.
  if (_busy) return;
  std::string old_source = _selected_source();
  std::string old_target = _selected_target();
  // Automatic detection cannot be a target, so the last detected language is used, or the fallback
  // when nothing has been detected. With "auto" to "zh" and English detected, the boxes become
  // "zh" to "en".
  std::string resolved = old_source == "auto" ? detected_source.value_or(_selected_fallback()) : old_source;
  source->setCurrentText(q(label_or(SOURCE_LABELS, old_target, AUTO_LABEL)));
  target->setCurrentText(q(label_or(CODE_TO_LABEL, resolved, "英语")));
  _invalidate_and_save();
  std::string old_input = _current_input();
  std::string old_translation = current.translation.value_or("");
  _replace_input(old_translation);
  // With both texts at hand the pair is simply shown the other way round, without a new
  // translation. If either is missing there is nothing to pair, and the output is cleared.
  if (!old_input.empty() && !old_translation.empty()) {
    DisplayState st;
    st.text = old_translation;
    st.translation = old_input;
    st.source = old_target;
    st.target = resolved;
    _render(st);
  } else {
    _render({});
  }
  // The text on display is now in this language, and _speak chooses the voice by it.
  output_language = resolved;
}

void ZemoApp::_replace_input(const std::string& text) {
  // Not an edit: the callers raise the generation themselves.
  replacing_ = true;
  input->setPlainText(q(text));
  // Cleared while the guard is still up, so that the next edit by the user flips the flag again
  // and is noticed.
  input->document()->setModified(false);
  replacing_ = false;
}

void ZemoApp::_copy_result() {
  std::string value;
  // A displayed reading is copied as its pinyin, otherwise the translation is taken. With neither,
  // the clipboard keeps what it holds.
  if (current.reading && !current.reading->pinyin().empty())
    value = current.reading->pinyin();
  else if (current.translation)
    value = *current.translation;
  if (value.empty() && !current.reading && !current.translation) return;
  if (value.empty()) return;
  QClipboard* cb = QGuiApplication::clipboard();
  cb->clear();
  cb->setText(q(value));
  status->setText(QStringLiteral("已复制"));
}

// exec() runs an event loop of its own until the box is closed, so timers and clicks go on
// meanwhile and members may have changed when this returns. Call it on the GUI thread only;
// workers pass their message through _after.
void ZemoApp::_error(const std::string& text) {
  if (_closed) return;
  status->setText(QStringLiteral("错误"));
  QMessageBox box(QMessageBox::Critical, QStringLiteral("zemo"), q(text), QMessageBox::Ok, root);
  box.setAccessibleName(QStringLiteral("zemo"));
  box.exec();
}

// --- requests

void ZemoApp::translate() {
  std::string text = clean(_current_input());
  std::string src = _selected_source();
  std::string tgt = _selected_target();
  if (text.empty()) {
    status->setText(QStringLiteral("请输入或粘贴文字"));
    return;
  }
  // Counts characters and not bytes: 6000 Chinese characters take about 18000 bytes in UTF-8 and
  // are still allowed.
  if (utf8::length(text) > 6000) {
    status->setText(QStringLiteral("一次最多翻译 6,000 个字符，请缩短选区。"));
    return;
  }
  if (!engine) {
    _error("offline.engine 不可用：" + engine_error);
    return;
  }
  // Comes after the checks on the text, so empty or overlong input is still reported while another
  // job is running.
  if (_busy) return;
  // Takes a new number for this request, which makes anything started earlier obsolete. Edits made
  // while the worker runs raise it further, and the result is then discarded.
  long generation = ++_generation;
  _download_pending.reset();
  download_row->hide();
  _render({});
  _busy = true;
  translate_button->setEnabled(false);
  status->setText(QStringLiteral("翻译中…"));
  std::string fb = _selected_fallback();
  std::string action = preferences.value("chinese_action", std::string("reading"));
  // The worker receives copies of the text and settings, because the widgets and preferences
  // belong to the GUI thread and may change while it runs. The second function only passes the
  // outcome on to the queue.
  pool->submit<WorkerResult>(
      [this, text, src, tgt, fb, action] { return _translate_worker(text, src, tgt, fb, action); },
      [this, generation](Outcome<WorkerResult> job) {
        _after([this, job = std::move(job), generation] { _translation_done(job, generation); });
      });
}

// Runs on the pool thread and must not touch widgets. It settles the real source language and then
// returns one of four results: a reading, the text unchanged, a note that a language pack is
// needed, or a translation.
WorkerResult ZemoApp::_translate_worker(const std::string& text, const std::string& src, const std::string& tgt,
                                        const std::string& fb, const std::string& chinese_action) {
  WorkerResult r;
  std::string resolved = src == "auto" ? engine->detect(text, fb) : src;
  if (chinese_action == "reading" && should_lookup(text, src, resolved)) {
    r.reading = make(text);
    r.source = resolved;
    r.target = tgt;
    return r;
  }
  // A Chinese text with a Chinese target would have nothing to translate, so English is used
  // instead: "zh" to "zh" becomes "zh" to "en". _update_extras and _download_missing apply the
  // same rule and have to agree with it.
  std::string to = (is_chinese(resolved) && is_chinese(tgt)) ? "en" : tgt;
  if (resolved == to) {
    r.translation = text;
    r.source = resolved;
    r.target = to;
    return r;
  }
  auto pairs = engine->installed_pairs();
  try {
    (void)route(pairs, resolved, to);
  } catch (const ModelError&) {
    // route() is called only to learn whether the installed pairs connect the two languages. A
    // ModelError means they do not, which is an offer to download and not an error to show.
    r.needs_download = true;
    r.source = resolved;
    r.target = to;
    return r;
  }
  auto answer = inference->translate(text, resolved, to, fb);
  r.translation = answer.value("translation", std::string());
  // Fields missing from the answer fall back to the languages that were requested, and a missing
  // translation to an empty string.
  r.source = answer.value("source", resolved);
  r.target = answer.value("target", to);
  return r;
}

void ZemoApp::_translation_done(const Outcome<WorkerResult>& job, long generation) {
  // Released before any of the returns below, as otherwise a discarded or failed result would
  // block further requests.
  _busy = false;
  translate_button->setEnabled(true);
  if (generation != _generation) {
    status->setText(QStringLiteral("输入已变化，已丢弃旧结果"));
    return;
  }
  if (!job.ok()) {
    _error(message_of(job.error));
    return;
  }
  try {
    const WorkerResult& r = *job.value;
    // The generation is unchanged, so the input box still holds the text that was sent; it is
    // cleaned again because the box has the raw form.
    std::string shown = clean(_current_input());
    if (r.needs_download) {
      // Stores the state for which the download is offered. _download_missing and _download_done
      // read the fields by position: raw input, the three choices, the detected source (index 4)
      // and the generation (index 5).
      _download_pending = PendingDownload{_current_input(), _selected_source(), _selected_target(),
                                          _selected_fallback(), r.source, generation};
      download_label->setText(
          q("首次翻译" + label(r.source) + " → " + label(r.target) + "，需要下载语言包。下载一次，以后离线使用。"));
      _show_download_row(false);
      status->setText(QStringLiteral("本机还没有这组语言的离线语言包"));
      return;
    }
    // Kept for _swap, which needs a definite language when the source box is set to automatic.
    detected_source = r.source;
    if (r.reading) {
      // For a reading, the original text is what gets spoken, so the output language is the source
      // here; in the other branch it is the target.
      output_language = r.source;
      DisplayState st;
      st.text = shown;
      st.reading = r.reading;
      st.source = r.source;
      st.target = r.target;
      _render(st);
      status->setText(QStringLiteral("汉字 · 普通话读音 · 本机查询"));
    } else {
      output_language = r.target;
      DisplayState st;
      st.text = shown;
      st.translation = clean_translation(r.translation.value_or(""));
      st.source = r.source;
      st.target = r.target;
      _render(st);
      status->setText(q(label(r.source) + " → " + label(r.target) + " · 本机离线翻译"));
    }
    if (auto_speak->isChecked()) _speak_original();
    // Comes after _render, because _lookup works on the text in `current`.
    if (preferences.value("oxford_enabled", false) && r.source == "en" && is_term(shown)) _lookup("oxford");
  } catch (const std::exception& e) {
    _error(e.what());
  }
}

// Shows the row either as an offer, with the download button, or as a running download, with
// progress and cancel.
void ZemoApp::_show_download_row(bool downloading) {
  download_row->show();
  download_button->setVisible(!downloading);
  cancel_button->setVisible(downloading);
  download_progress->setVisible(downloading);
}

void ZemoApp::_download_missing() {
  if (!_download_pending || _busy) return;
  // A reference into the optional: it ends with the reset() below and must not be used after it.
  // The thread gets its own copy.
  const auto& p = *_download_pending;
  // The offer holds only for exactly the state it was made in. If the text, a language or the
  // generation has changed, it is withdrawn and the user is asked to translate again.
  if (std::get<5>(p) != _generation || std::get<0>(p) != _current_input() || std::get<1>(p) != _selected_source() ||
      std::get<2>(p) != _selected_target() || std::get<3>(p) != _selected_fallback()) {
    _download_pending.reset();
    download_row->hide();
    status->setText(QStringLiteral("输入或语言已变化，请重新翻译"));
    return;
  }
  if (!integrations.download || !engine) {
    _error("离线下载服务不可用。");
    return;
  }
  // Clears a cancellation left from an earlier attempt, which would stop this one at once.
  _download_cancel->store(false);
  _busy = true;
  _show_download_row(true);
  status->setText(QStringLiteral("正在连接并下载语言包…"));
  PendingDownload pending = p;
  // The thread holds its own handle on the cancel flag, because the options below carry just a raw
  // pointer to it. An exception leaving a std::thread would end the process, so the download goes
  // through run_caught and its outcome is queued like other results.
  std::thread([this, pending, cancel = _download_cancel] {
    platform::set_current_thread_name("zemo-download");
    std::string src = std::get<4>(pending);
    std::string tgt = std::get<2>(pending);
    // The stored target is the one chosen in the box, so the Chinese rule from _translate_worker
    // is applied again; otherwise the wrong pair would be fetched.
    if (is_chinese(src) && is_chinese(tgt)) tgt = "en";
    DownloadPairOptions o;
    o.cancel = cancel.get();
    o.progress = [this](const DownloadProgress& d) { _after([this, d] { _download_progress(d); }); };
    Outcome<PlanResult> done = run_caught<PlanResult>([&] { return integrations.download(*engine, src, tgt, o); });
    _after([this, done = std::move(done), pending] { _download_done(done, pending); });
  }).detach();
}

void ZemoApp::_download_progress(const DownloadProgress& d) {
  if (_closed) return;
  // Whole units of 1048576 bytes: 5242880 bytes show as 5. The total is shown as at least 1, so a
  // small pack does not read "0 / 0".
  std::uint64_t mb = 1048576;
  download_label->setText(q("正在下载 " + label(d.source) + " → " + label(d.target) + "（" +
                            std::to_string(d.bytes / mb) + " / " + std::to_string(std::max<std::uint64_t>(1, d.total / mb)) +
                            " MB）"));
}

void ZemoApp::_download_done(const Outcome<PlanResult>& job, const PendingDownload& pending) {
  // Must be cleared before the call to translate() below, which returns at once while busy.
  _busy = false;
  download_progress->hide();
  cancel_button->hide();
  download_button->show();
  if (!job.ok()) {
    // After a failure the row stays with the download button, and the stored offer is kept, so the
    // user can simply try again.
    download_row->show();
    download_label->setText(q(message_of(job.error)));
    status->setText(QStringLiteral("下载未完成"));
    return;
  }
  _refresh_installed_pairs();
  _download_pending.reset();
  download_row->hide();
  // Compares with the copy the thread carried, since the stored offer has just been cleared. Only
  // an untouched request is translated automatically; otherwise the pack is kept and the user
  // decides.
  bool unchanged = std::get<5>(pending) == _generation && std::get<0>(pending) == _current_input() &&
                   std::get<1>(pending) == _selected_source() && std::get<2>(pending) == _selected_target() &&
                   std::get<3>(pending) == _selected_fallback();
  if (unchanged) {
    status->setText(QStringLiteral("语言包已就绪"));
    translate();
  } else {
    status->setText(QStringLiteral("语言包已就绪；输入已变化，请重新翻译"));
  }
}

void ZemoApp::_cancel_download() {
  // Only asks the thread to stop. The row and _busy are reset when its outcome arrives in
  // _download_done.
  _download_cancel->store(true);
  status->setText(QStringLiteral("正在取消下载…"));
}

// --- rendering

void ZemoApp::_render(const DisplayState& st) {
  // `st` may be `current` itself, as after a look-up, so nothing below may modify `current` while
  // `st` is still being read.
  current = st;
  output->clear_all();
  // Cleared together with the output because the link tags start again from link-0.
  _links.clear();
  const std::string text = st.text.value_or("");
  // A reading without pinyin is skipped here, and a translation is shown if there is one.
  if (st.reading && !st.reading->pinyin().empty()) {
    output->append_line(st.reading->pinyin(), OutputBox::Pinyin);
    if (!st.reading->alternatives().empty()) {
      std::string joined;
      for (const auto& a : st.reading->alternatives()) joined += (joined.empty() ? "" : "  /  ") + a;
      output->append_line(joined, OutputBox::Result);
    }
    output->append_line(st.reading->source(), OutputBox::Meta);
  } else if (st.translation) {
    output->append_line(*st.translation, OutputBox::Result);
  }
  if (!text.empty()) {
    // The notes are matched anew against the source text on each rendering, so they also reappear
    // after a look-up adds its entry.
    for (const auto& note : slang_matches(text)) {
      output->append_line("", OutputBox::Plain);
      output->append_line(std::string(note.term) + " · " + std::string(note.chinese), OutputBox::Accent);
      _insert_link(std::string(note.reference) + " ↗", std::string(note.url));
    }
  }
  if (st.entry) {
    const auto& e = *st.entry;
    output->append_line("", OutputBox::Plain);
    output->append_line(e.source, OutputBox::Meta);
    if (!e.phonetic.empty()) output->append_line(e.phonetic, OutputBox::Plain);
    for (const auto& d : e.definitions) output->append_line("• " + d, OutputBox::Plain);
    for (const auto& x : e.examples) output->append_line("例：" + x, OutputBox::Meta);
    _insert_link("查看来源 ↗", e.url);
  }
  if (st.note && !st.note->empty()) {
    output->append_line("", OutputBox::Plain);
    output->append_line(*st.note, OutputBox::Meta);
  }
  if (st.context && !st.context->empty()) {
    output->append_line("", OutputBox::Plain);
    output->append_line("AI 解释 · 非词典认证", OutputBox::Meta);
    output->append_line(*st.context, OutputBox::Plain);
  }
  output->finish();
  // Works from `current`, so it must follow the assignment at the top.
  _update_extras();
  if (on_rendered) on_rendered();
}

void ZemoApp::_insert_link(const std::string& text, const std::string& address) {
  // The number of links so far serves as the tag: link-0, link-1 and so on. Tags stay unique
  // because links are only added between two clearings.
  std::string tag = "link-" + std::to_string(_links.size());
  _links[tag] = address;
  output->append_link(text, tag);
}

void ZemoApp::_update_extras() {
  // Everything is hidden first, so each path below has only to show what suits the text.
  for (auto& [k, b] : extra_buttons) b->hide();
  extras->hide();
  const std::string text = current.text.value_or("");
  if (text.empty() || (!current.translation && !current.reading)) return;
  extras->show();
  bool reading_shown = current.reading && !current.reading->pinyin().empty();
  // For Chinese text the main button offers the other view: the translation while a reading is
  // shown, the reading otherwise. With a Chinese target the label names English, matching what
  // _translate_worker will do.
  if (reading_shown || (current.source && is_chinese(*current.source))) {
    std::string tgt = _selected_target();
    extra_button("chinese")->setText(reading_shown ? q("译成" + label(is_chinese(tgt) ? "en" : tgt))
                                                   : QStringLiteral("查读音"));
    // The label changes at run time, and screen readers would otherwise go on announcing the old
    // one.
    extra_button("chinese")->setAccessibleName(extra_button("chinese")->text());
    extra_button("chinese")->show();
    // Counted in characters, so up to 24 Chinese characters, not bytes, are offered to the
    // dictionary.
    if (utf8::length(text) <= 24) extra_button("zdic")->show();
    return;
  }
  // The dictionary buttons need an English term; the context button below is offered for any other
  // text that is not Chinese as well. An unset source compares unequal to "en".
  if (current.source == "en" && is_term(text)) {
    extra_button("oxford")->show();
    extra_button("cambridge")->show();
    extra_button("community")->show();
  }
  extra_button("context")->show();
}

void ZemoApp::_toggle_chinese() {
  bool reading_shown = current.reading && !current.reading->pinyin().empty();
  // The choice is saved, so it also applies to later Chinese texts; the translate() call then
  // reads it for the text at hand.
  update_preference("chinese_action", reading_shown ? "translate" : "reading");
  translate();
}

void ZemoApp::_lookup(const std::string& kind) {
  const std::string text = current.text.value_or("");
  if (text.empty()) return;
  Preferences prefs = preferences;
  // Two numbers guard the result: the ticket lets only the latest look-up through, and the
  // revision drops it when the input has changed or been translated again.
  long ticket = ++_extra_generation;
  long revision = _generation;
  status->setText(QStringLiteral("正在查询…"));
  KeyStore store = *keys;
  Fetch fetch = integrations.fetch;
  extra_pool->submit<DisplayState>(
      [kind, text, prefs, store, fetch] {
        DisplayState r;
        if (kind == "community") {
          r.entry = community(text, fetch);
          r.note = "社区释义可补充新词，需结合语境判断。";
        } else if (kind == "oxford") {
          r.entry = oxford(text, prefs.value("oxford_id", std::string()), store.read("oxford"), fetch);
          // An empty note is a value, not an absence: it replaces the note of an earlier look-up,
          // and _render leaves it out.
          r.note = "";
        } else {
          // Read here, not on the GUI thread: the keyring may be slow to answer.
          std::optional<std::string> key = store.lookup("context");
          if (!key) throw std::runtime_error("系统密钥环没有给出已保存的 AI 接口密钥，请稍后重试。");
          // No value means the key store gave no answer, which is an error; an empty value means
          // no key has been stored, which leads to the settings.
          if (key->empty()) throw NoContextKey();
          r.context = context(text, prefs.value("api_base", std::string(DEFAULT_API_BASE)),
                              prefs.value("api_model", std::string()), *key, fetch);
        }
        return r;
      },
      [this, kind, text, ticket, revision](Outcome<DisplayState> job) {
        _after([this, kind, text, ticket, revision, job = std::move(job)] {
          if (ticket != _extra_generation || revision != _generation || current.text.value_or("") != text) return;
          // Tested before the general error branch, because this case opens the settings and
          // leaves the displayed result alone.
          if (!job.ok() && is_no_context_key(job.error)) {
            open_settings("词典");
            status->setText(QStringLiteral("请先在设置 › 词典 填写你的 AI 接口。"));
            return;
          }
          if (job.ok()) {
            const DisplayState& r = *job.value;
            // Only the parts this look-up produced are replaced, so a dictionary entry and an
            // explanation can stand side by side.
            if (r.entry) current.entry = r.entry;
            if (r.note) current.note = r.note;
            if (r.context) current.context = r.context;
            status->setText(QStringLiteral("查询完成"));
          } else {
            std::string name = kind == "community" ? "社区词典" : kind == "oxford" ? "牛津" : "语境解释";
            // The failure appears as a note under the result instead of in a box, so the
            // translation stays readable and automatic look-ups do not interrupt.
            current.note = name + "：" + message_of(job.error);
            status->setText(QStringLiteral("查询未完成"));
          }
          _render(current);
        });
      });
}

// Only English has a selectable voice; for other languages no culture is given.
std::optional<std::string> ZemoApp::_voice_culture(const std::string& language) const {
  if (language == "en") return preferences.value("voice", std::string("en-US"));
  return std::nullopt;
}

void ZemoApp::_speak_text(std::string text, std::string language, bool detect_first) {
  // The widgets and preferences are read here, on the GUI thread, before the speech thread starts.
  std::string fb = _selected_fallback();
  std::optional<std::string> en_culture = _voice_culture("en");
  auto speak = integrations.speak;
  std::thread([this, text = std::move(text), language = std::move(language), detect_first, fb, en_culture, speak] {
    try {
      // Detection happens only when the caller asks for it and the language is "auto"; it is done
      // on this thread so that the window does not wait for it.
      std::string lang = detect_first && language == "auto" ? zemo::detect(text, fb) : language;
      std::optional<std::string> culture = lang == "en" ? en_culture : std::nullopt;
      if (speak) speak(text, lang, true, culture);
    } catch (const std::exception& e) {
      // The message is copied because the exception is gone by the time the queued callback runs.
      std::string m = e.what();
      _after([this, m] { _error(m); });
    }
  }).detach();
}

void ZemoApp::_speak_original() { _speak_text(_current_input(), _selected_source(), true); }

void ZemoApp::_speak() {
  // Pinyin is a transcription and not a text to read aloud, so with a reading on display the
  // original is spoken.
  if (current.reading) {
    _speak_original();
    return;
  }
  std::string text = current.translation.value_or("");
  if (text.empty()) text = output_text();
  _speak_text(text, output_language.value_or(_selected_target()), false);
}

// --- the key store

void ZemoApp::read_keys(const std::vector<std::string>& names, std::function<void(KeyValues)> done) {
  // One job per key, so that a keyring that never answers costs one bound,
  // not one per key; the values arrive together.
  struct Gathered {
    std::mutex lock;
    KeyValues values;
    // Jobs that have not finished yet. With three names it goes from 3 to 0, and the job that
    // reaches 0 delivers the values. It is set before the first submit, so an early finisher
    // cannot reach 0 too soon.
    std::size_t left;
    std::function<void(KeyValues)> done;
  };
  auto g = std::make_shared<Gathered>();
  g->left = names.size();
  g->done = std::move(done);
  // Without names no job would ever count down to 0, so the callback is queued directly, with an
  // empty map.
  if (names.empty()) {
    _after([g] { g->done({}); });
    return;
  }
  KeyStore store = *keys;
  for (const auto& name : names) {
    key_pool->submit([this, g, store, name] {
      std::optional<std::string> value;
      try {
        value = store.lookup(name);
      } catch (...) {
      }
      // Covers both the map and the counter, so the last job sees the values of the others. A
      // look-up that threw is recorded as a name without a value.
      std::lock_guard lock(g->lock);
      g->values[name] = std::move(value);
      if (--g->left == 0) _after([g] { g->done(std::move(g->values)); });
    });
  }
}

// The entries are saved in order by one job that stops at the first failure; those saved before it
// stay saved. `done` runs on the GUI thread and receives nullopt on success.
void ZemoApp::save_keys(std::vector<std::pair<std::string, std::string>> entries,
                        std::function<void(std::optional<std::string>)> done) {
  KeyStore store = *keys;
  key_pool->submit([this, store, entries = std::move(entries), done = std::move(done)] {
    std::optional<std::string> failure;
    for (const auto& [name, secret] : entries) {
      try {
        store.save(name, secret);
      } catch (const std::exception& e) {
        failure = e.what();
        break;
      } catch (...) {
        failure = "未知错误。";
        break;
      }
    }
    _after([done, failure] { done(failure); });
  });
}

// --- capture

void ZemoApp::_capture_selection(bool automatic) {
  if (_closed || _busy) return;
  // Blocks translations and further captures until _selection_done has run.
  _busy = true;
  // Not raised here, only remembered: if the user types while the selection is being fetched, the
  // number moves on and the capture is discarded instead of overwriting the input.
  long generation = _generation;
  NativeWindow window = root->windowHandle() ? static_cast<NativeWindow>(root->windowHandle()->winId()) : 0;
  bool copy_fallback = preferences.value("copy_fallback", true);
  auto capture = integrations.capture;
  auto copy = integrations.copy;
  pool->submit<std::string>(
      [this, window, automatic, copy_fallback, capture, copy] {
        std::string text = capture ? capture(2.0) : "";
        if (_closed) return std::string();
        // The copy route is the second choice. It is used only when a capture started by the user
        // found nothing and the preference allows it, never for automatic ones.
        if (!text.empty() || automatic || !copy_fallback || !copy) return text;
        return copy(window);
      },
      [this, generation, automatic](Outcome<std::string> job) {
        _after([this, job = std::move(job), generation, automatic] { _selection_done(job, generation, automatic); });
      });
}

void ZemoApp::_selection_done(const Outcome<std::string>& job, long generation, bool automatic) {
  _busy = false;
  if (generation != _generation) return;
  if (!job.ok()) {
    // Automatic captures fail silently, since the user did not ask for them and may be working in
    // another program.
    if (!automatic) _error(message_of(job.error));
    return;
  }
  std::string text = clean(*job.value);
  if (text.empty()) {
    if (!automatic) {
      show_window(true);
      status->setText(QStringLiteral(
          "没有取得选中文字。可先按 Ctrl+C，再从托盘选“翻译剪贴板”，或直接粘贴到上方。"));
    }
    return;
  }
  if (automatic) {
    double now = monotonic_seconds();
    // Skips a selection that is already on display, or the same text within 1.5 seconds: seen at
    // 10.0 it is ignored at 11.2 and considered again at 11.6, as a skipped one does not renew the
    // time.
    if ((text == _last_auto.first && now - _last_auto.second < 1.5) || text == current.text.value_or(""))
      return;
    _last_auto = {text, now};
  }
  // Raised by hand because _replace_input does not count as an edit.
  _invalidate();
  _replace_input(text);
  show_window(true);
  translate();
}

void ZemoApp::translate_clipboard() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  // The clipboard may offer no data object at all, so the pointer is tested first. Text made empty
  // by clean() is treated like an empty clipboard.
  std::string text = data && data->hasText() ? clean(s(data->text())) : "";
  // Shown before the text is checked, so that the message about an empty clipboard can be seen.
  show_window(false);
  if (text.empty()) {
    status->setText(QStringLiteral("剪贴板里没有文字。"));
    return;
  }
  _invalidate();
  _replace_input(text);
  translate();
}

}  // namespace zemo::desktop
