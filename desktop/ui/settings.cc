/*
 * Builds the four settings pages and carries each change to the client. Reading and language
 * controls act as soon as the reader uses them, while the dictionary page is held back until its
 * save button runs. Stored keys, key saving and recognition downloads finish later through
 * callbacks, which look at a guarded pointer to the window before touching it. The flags
 * reading_keys_, saving_keys_ and recognition_busy_ keep a second request from starting while one
 * is under way, and key_known_ decides which keys a save may write. Closing hides the window, so
 * this state lasts until the next show_tab.
 */
#include "desktop/ui/settings.h"

#include <cstdio>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "desktop/core/lookup.h"
#include "desktop/core/ocr_text.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/instance.h"
#include "desktop/platform/texts.h"
#include "desktop/ui/app.h"

namespace zemo::desktop {

namespace {

// The length is passed along, so the view need not end in a null byte.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string s(const QString& v) { return v.toUtf8().toStdString(); }

// Column 1 takes the spare width, so labels in column 0 stay as narrow as their text. Passing the
// page to the layout installs it there, and widgets added later become the page's children.
QGridLayout* grid_page(QWidget* page) {
  auto* g = new QGridLayout(page);
  g->setContentsMargins(16, 16, 16, 16);
  g->setColumnStretch(1, 1);
  g->setHorizontalSpacing(10);
  g->setVerticalSpacing(4);
  return g;
}

// The text is copied into a QString, so a pointer into a temporary string is fine for the length
// of the call.
QLabel* hint(const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text));
  l->setStyleSheet(QStringLiteral("color: #666; margin-bottom: 8px;"));
  l->setWordWrap(true);
  l->setMaximumWidth(470);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

// The width follows width_chars and not the longest item, so a long label cannot widen the page.
// An empty list is allowed; the recognition download box starts that way and is filled later.
QComboBox* chooser(const std::vector<std::string>& items, int width_chars, const char* name) {
  auto* c = new QComboBox;
  for (const auto& i : items) c->addItem(q(i));
  c->setMinimumContentsLength(width_chars);
  c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  c->setAccessibleName(QString::fromUtf8(name));
  return c;
}

QCheckBox* check(const char* text, bool on) {
  auto* c = new QCheckBox(QString::fromUtf8(text));
  c->setAccessibleName(c->text());
  c->setChecked(on);
  return c;
}

QLabel* heading(const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text));
  QFont f = l->font();
  f.setPointSize(10);
  f.setBold(true);
  l->setFont(f);
  return l;
}

// The cap is raised before the text is set, because setText cuts its argument to the cap in force.
// 1 << 20 allows 1,048,576 characters.
QLineEdit* entry(const std::string& value, const char* name, bool masked = false) {
  auto* e = new QLineEdit;
  // The toolkit's default cap (32,767) would cut a pasted key silently.
  e->setMaxLength(1 << 20);
  e->setText(q(value));
  e->setAccessibleName(QString::fromUtf8(name));
  if (masked) {
    e->setEchoMode(QLineEdit::Password);
    e->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
  }
  return e;
}

}  // namespace

LinkLabel::LinkLabel(const QString& text, std::function<void()> action) : QLabel(text), action_(std::move(action)) {
  setStyleSheet(QStringLiteral("color: #1a5fb4;"));
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(text);
}

// The action runs on the press, not on the release. An empty action is skipped, and the base class
// still gets the event whichever button was used.
void LinkLabel::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && action_) action_();
  QLabel::mousePressEvent(e);
}

// The Qt::Window flag makes this a window of its own although app->root is its parent and will
// delete it. The pages are built before show_tab, which searches their titles. Building the
// dictionary page already starts the key reading, so the show_tab call here finds reading_keys_
// set while that is pending and does not ask twice. Constructing the window also shows it.
SettingsWindow::SettingsWindow(ZemoApp* app, const std::string& tab)
    : QWidget(app->root, Qt::Window), app_(app) {
  setWindowTitle(QStringLiteral("zemo 设置"));
  setAccessibleName(windowTitle());
  resize(560, 520);
  setMinimumSize(520, 480);
  if (!app->icon_image.isNull()) setWindowIcon(window_icon(app->icon_image));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(10, 10, 10, 10);
  tabs = new QTabWidget;
  tabs->setAccessibleName(QStringLiteral("设置分页"));
  tabs->addTab(reading_tab(), QStringLiteral("阅读"));
  tabs->addTab(language_tab(), QStringLiteral("语言"));
  tabs->addTab(dictionary_tab(), QStringLiteral("词典"));
  tabs->addTab(about_tab(), QStringLiteral("关于"));
  v->addWidget(tabs);
  show_tab(tab);
}

// Fills each control from the preferences first and connects the handlers last. The handlers
// listen to activated and clicked, which Qt sends for the reader's own actions and not for
// setCurrentIndex or setChecked, so filling in a value does not save it again.
QWidget* SettingsWindow::reading_tab() {
  const Preferences& p = app_->preferences;
  auto* page = new QWidget;
  auto* g = grid_page(page);
  std::vector<std::string> labels;
  for (const auto& h : HOTKEYS) labels.emplace_back(h.label);
  hotkey = chooser(labels, 18, "快捷键");
  // The preference holds the hotkey's choice, while the box lists labels, so the choice is turned
  // into its label to find the entry.
  hotkey->setCurrentText(q(hotkey_label(p.value("hotkey", std::string(DEFAULT_HOTKEY)))));
  g->addWidget(new QLabel(QStringLiteral("快捷键")), 0, 0);
  {
    // The screen capture's hotkey beside the selection's: same rules.
    std::vector<std::string> region_labels;
    for (const auto& h : REGION_HOTKEYS) region_labels.emplace_back(h.label);
    region_hotkey = chooser(region_labels, 16, "截图翻译快捷键");
    region_hotkey->setCurrentText(
        q(region_hotkey_label(p.value("region_hotkey", std::string(DEFAULT_REGION_HOTKEY)))));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(hotkey);
    row->addSpacing(16);
    row->addWidget(new QLabel(QStringLiteral("截图翻译")));
    row->addSpacing(6);
    row->addWidget(region_hotkey);
    row->addStretch(1);
    g->addLayout(row, 0, 1);
  }
  // Both hotkey boxes report here, so the latest message replaces the one before it, whichever box
  // it came from.
  hotkey_status = hint("选中文字后按快捷键即可翻译。");
  g->addWidget(hotkey_status, 1, 0, 1, 2);
  auto_selection = check("选中文字后自动翻译", p.value("auto_selection", false));
  auto_selection->setObjectName(QStringLiteral("auto_selection"));
  g->addWidget(auto_selection, 2, 0, 1, 2);
  auto_status = hint("用鼠标拖选或双击选中后自动弹出译文。只读取应用直接提供的选区，不会动剪贴板；个别应用不支持时请用快捷键。");
  g->addWidget(auto_status, 3, 0, 1, 2);
  copy_fallback = check("取词兼容模式", p.value("copy_fallback", true));
  g->addWidget(copy_fallback, 4, 0, 1, 2);
  g->addWidget(hint("快捷键直接取词失败时，临时复制一次选区，之后尽力恢复剪贴板。只处理空剪贴板或纯文本，图片和富文本不会被改动。"), 5,
               0, 1, 2);
  auto_speak = check("自动朗读原文", p.value("auto_speak", false));
  g->addWidget(auto_speak, 6, 0, 1, 2);
  voice = chooser({"美式", "英式"}, 8, "英语发音");
  // Index 1 is British. A stored value other than "en-GB" shows as American, index 0.
  voice->setCurrentIndex(p.value("voice", std::string("en-US")) == "en-GB" ? 1 : 0);
  g->addWidget(new QLabel(QStringLiteral("英语发音")), 7, 0);
  g->addWidget(voice, 7, 1, Qt::AlignLeft);
  g->addWidget(hint(std::string(platform_texts().voices_hint).c_str()), 8, 0, 1, 2);
  // The state comes from the platform's autostart entry and not from the preferences. The name
  // before :: is looked up among namespaces and types, so the member called autostart does not
  // hide the namespace here.
  autostart = check("开机时在后台启动 zemo", autostart::enabled());
  g->addWidget(autostart, 9, 0, 1, 2);
  autostart_status = hint("启动后只在任务栏右下角的托盘里，按快捷键时出现。");
  g->addWidget(autostart_status, 10, 0, 1, 2);
  // Row 11 holds nothing and takes the spare height, which keeps the rows above packed at the top.
  // A row added to this page must move this number along.
  g->setRowStretch(11, 1);

  // The chosen label is turned back into its choice, with the default as the result if no label
  // matches. apply_hotkey returns an error text or nothing, and the status line shows that error
  // or the new label.
  connect(hotkey, &QComboBox::activated, this, [this] {
    std::string chosen = s(hotkey->currentText());
    std::string choice(DEFAULT_HOTKEY);
    for (const auto& h : HOTKEYS)
      if (h.label == chosen) choice = std::string(h.choice);
    auto err = app_->apply_hotkey(choice);
    hotkey_status->setText(err ? q(*err) : q("已改为 " + hotkey_label(choice) + "。"));
  });
  // The same steps as for the selection's hotkey, but over REGION_HOTKEYS and with its own
  // default, so the two tables must not be mixed.
  connect(region_hotkey, &QComboBox::activated, this, [this] {
    std::string chosen = s(region_hotkey->currentText());
    std::string choice(DEFAULT_REGION_HOTKEY);
    for (const auto& h : REGION_HOTKEYS)
      if (h.label == chosen) choice = std::string(h.choice);
    auto err = app_->apply_region_hotkey(choice);
    hotkey_status->setText(err ? q(*err) : q("截图翻译已改为 " + region_hotkey_label(choice) + "。"));
  });
  // The client switches the mode and may refuse with a text, which then replaces the hint under
  // the box.
  connect(auto_selection, &QCheckBox::clicked, this, [this](bool on) {
    auto err = app_->set_auto_selection(on);
    auto_status->setText(err ? q(*err) : QStringLiteral("已保存。"));
  });
  connect(copy_fallback, &QCheckBox::clicked, this, [this](bool on) { app_->update_preference("copy_fallback", on); });
  connect(auto_speak, &QCheckBox::clicked, this, [this](bool on) { app_->update_preference("auto_speak", on); });
  // The index must match the order of the items given to chooser: 0 is American, 1 is British.
  connect(voice, &QComboBox::activated, this, [this](int i) { app_->update_preference("voice", i == 1 ? "en-GB" : "en-US"); });
  // This goes to the platform and bypasses update_preference, just as the box was filled from the
  // platform.
  connect(autostart, &QCheckBox::clicked, this, [this](bool on) {
    auto err = autostart::set_enabled(on);
    autostart_status->setText(err ? q(*err) : QStringLiteral("已保存。"));
  });
  return page;
}

// The download controls are made when the client offers both the list and the download; otherwise
// their pointers stay null. _fill_recognition_downloads and _download_recognition_language
// therefore test recognition_download before using any of them.
QWidget* SettingsWindow::language_tab() {
  auto* page = new QWidget;
  auto* g = grid_page(page);
  chinese_action = chooser({"查读音", "翻译成当前目标"}, 16, "选中中文时");
  // "reading" is index 0; any other stored value shows as translating, index 1.
  chinese_action->setCurrentIndex(app_->preferences.value("chinese_action", std::string("reading")) == "reading" ? 0 : 1);
  g->addWidget(new QLabel(QStringLiteral("选中中文时")), 0, 0);
  g->addWidget(chinese_action, 0, 1, Qt::AlignLeft);
  g->addWidget(hint("查读音显示拼音，多音字列出候选，无需语言包。中文译成中文时自动改译为英语。"), 1, 0, 1, 2);
  g->addWidget(hint("原文、目标和“识别不确定时”的默认语言在主窗口顶部选择，会自动保存。短词识别不确定时，按默认语言处理。"), 2, 0, 1,
               2);
  g->addWidget(hint("离线语言包在首次翻译某组语言时，于主窗口一键下载，完成后自动继续翻译。下载一次，以后断网也能用。支持的语言以"
                    "模型目录为准，约 50 种。"),
               3, 0, 1, 2);
  recognition_languages = hint(app_->recognition_languages_text().c_str());
  // Read as its text, which changes with the data found; the description
  // tells what it is.
  recognition_languages->setAccessibleDescription(QStringLiteral("截图识别语言"));
  g->addWidget(recognition_languages, 4, 0, 1, 2);
  // The row that takes the spare height: 5 without the download controls, 8 with them, since they
  // fill rows 5 to 7.
  int next_row = 5;
  if (app_->integrations.download_recognition_language && app_->integrations.downloadable_recognition_languages) {
    // Further recognition languages, fetched only when the reader asks.
    recognition_download = chooser({}, 14, "下载识别语言");
    recognition_download_button = new QPushButton(QStringLiteral("下载识别语言"));
    recognition_cancel_button = new QPushButton(QStringLiteral("取消下载"));
    recognition_cancel_button->setEnabled(false);
    auto* row = new QHBoxLayout;
    row->addWidget(recognition_download);
    row->addWidget(recognition_download_button);
    row->addWidget(recognition_cancel_button);
    row->addStretch(1);
    g->addWidget(new QLabel(QStringLiteral("截图识别")), 5, 0);
    g->addLayout(row, 5, 1);
    recognition_progress = new QProgressBar;
    recognition_progress->setRange(0, 100);
    recognition_progress->setValue(0);
    recognition_progress->setAccessibleName(QStringLiteral("识别语言下载进度"));
    // Shown once a download has started: an idle bar at 0 % reads as one stuck.
    recognition_progress->setVisible(false);
    g->addWidget(recognition_progress, 6, 0, 1, 2);
    recognition_status = hint("只有点击“下载识别语言”才联网；下载完成后截图翻译即可识别该语言。");
    recognition_status->setAccessibleDescription(QStringLiteral("识别语言下载状态"));
    g->addWidget(recognition_status, 7, 0, 1, 2);
    // Needs the download button to exist already, because filling the list also decides whether
    // that button is enabled.
    _fill_recognition_downloads();
    connect(recognition_download_button, &QPushButton::clicked, this, [this] { _download_recognition_language(); });
    // This only raises the flag. The busy state and the buttons are put back when the job itself
    // ends, so a new download cannot start before then.
    connect(recognition_cancel_button, &QPushButton::clicked, this, [this] {
      if (recognition_cancel_) recognition_cancel_->store(true);
    });
    next_row = 8;
  }
  g->setRowStretch(next_row, 1);
  connect(chinese_action, &QComboBox::activated, this,
          [this](int i) { app_->update_preference("chinese_action", i == 0 ? "reading" : "translate"); });
  return page;
}

// The fields here change nothing until _save_keys reads them. The non-secret values come from the
// preferences at once, while the two key fields start empty and wait for the key store.
QWidget* SettingsWindow::dictionary_tab() {
  const Preferences& p = app_->preferences;
  auto* page = new QWidget;
  auto* g = grid_page(page);
  g->addWidget(heading("牛津官方 · 可选"), 0, 0, 1, 2);
  oxford_enabled = check("查询牛津官方释义", p.value("oxford_enabled", false));
  g->addWidget(oxford_enabled, 1, 0, 1, 2);
  oxford_id = entry(p.value("oxford_id", std::string()), "App ID");
  g->addWidget(new QLabel(QStringLiteral("App ID")), 2, 0);
  g->addWidget(oxford_id, 2, 1);
  oxford_key = entry("", "App Key", true);
  g->addWidget(new QLabel(QStringLiteral("App Key")), 3, 0);
  g->addWidget(oxford_key, 3, 1);
  g->addWidget(hint("需正式 API 授权。启用后发送当前英语词组，返回英文词典释义。"), 4, 0, 1, 2);
  auto* link = new LinkLabel(QStringLiteral("申请牛津接口 ↗"), [this] { app_->open_url(OXFORD_DEVELOPER_URL); });
  // Appended to the label's own style, because setStyleSheet replaces the whole sheet and would
  // drop the link colour.
  link->setStyleSheet(link->styleSheet() + QStringLiteral(" margin-bottom: 12px;"));
  g->addWidget(link, 5, 0, 1, 2, Qt::AlignLeft);
  g->addWidget(heading("AI 语境与 Slang · 可选"), 6, 0, 1, 2);
  api_base = entry(p.value("api_base", std::string(DEFAULT_API_BASE)), "API 地址");
  g->addWidget(new QLabel(QStringLiteral("API 地址")), 7, 0);
  g->addWidget(api_base, 7, 1);
  api_model = entry(p.value("api_model", std::string()), "模型名称");
  g->addWidget(new QLabel(QStringLiteral("模型名称")), 8, 0);
  g->addWidget(api_model, 8, 1);
  api_key = entry("", "API Key", true);
  g->addWidget(new QLabel(QStringLiteral("API Key")), 9, 0);
  g->addWidget(api_key, 9, 1);
  g->addWidget(hint("兼容 Chat Completions，地址以 /v1 结尾。只在点击“语境 / Slang 解释”时发送选区，可能产生费用。AI 解释不等同于词典"
                    "认证。"),
               10, 0, 1, 2);
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  // Starts with the platform's note on keys and later shows the results of loading and saving
  // them.
  key_status = new QLabel(q(platform_texts().keys_note));
  key_status->setStyleSheet(QStringLiteral("color: #666;"));
  key_status->setWordWrap(true);
  h->addWidget(key_status, 1);
  save_button = new QPushButton(QStringLiteral("保存"));
  save_button->setAccessibleName(QStringLiteral("保存"));
  h->addWidget(save_button);
  g->addWidget(row, 11, 0, 1, 2);
  g->setRowStretch(12, 1);
  connect(save_button, &QPushButton::clicked, this, [this] { _save_keys(); });
  // textEdited comes from the reader's typing and not from setText, so filling a field by code
  // does not pass through here. Clearing a field by hand also marks its key as known, and the next
  // save then hands over the empty text.
  for (const char* name : {"oxford", "context"})
    connect(key_field(name), &QLineEdit::textEdited, this, [this, n = std::string(name)] { key_known_[n] = true; });
  // Comes last because the answer writes to both key fields and to key_status, which must exist by
  // then.
  _load_keys();
  return page;
}

// Any name other than "oxford" gives the AI key's field, so callers must keep to "oxford" and
// "context".
QLineEdit* SettingsWindow::key_field(const std::string& name) const { return name == "oxford" ? oxford_key : api_key; }

// Asks for the keys not yet known and locks their fields meanwhile, so that an arriving value
// cannot overwrite something being typed. With "oxford" known and "context" not, only the second
// field is locked and asked for.
void SettingsWindow::_load_keys() {
  std::vector<std::string> names;
  for (const char* name : {"oxford", "context"}) {
    if (key_known_[name]) continue;
    QLineEdit* e = key_field(name);
    e->setEnabled(false);
    e->setPlaceholderText(QStringLiteral("读取中…"));
    e->setAccessibleDescription(QStringLiteral("读取中…"));
    names.emplace_back(name);
  }
  if (names.empty()) return;
  // Set before the request goes out, so that show_tab does not send a second one while this is
  // pending.
  reading_keys_ = true;
  // The window may be destroyed before the answer comes; the guarded pointer is then null and the
  // answer is dropped.
  QPointer<SettingsWindow> self(this);
  app_->read_keys(names, [self](const ZemoApp::KeyValues& values) {
    if (self) self->_keys_arrived(values);
  });
}

// An absent value means the key could not be read, which differs from an empty string: the empty
// string counts as known and is shown. A key left unknown has its field unlocked for typing and is
// asked for again at the next show_tab.
void SettingsWindow::_keys_arrived(const std::map<std::string, std::optional<std::string>>& values) {
  reading_keys_ = false;
  bool missing = false;
  for (const auto& [name, value] : values) {
    QLineEdit* e = key_field(name);
    e->setEnabled(true);
    e->setPlaceholderText(QString());
    e->setAccessibleDescription(QString());
    // A known key keeps the text its field has now.
    if (key_known_[name]) continue;
    if (value) {
      e->setText(q(*value));
      key_known_[name] = true;
    } else {
      missing = true;
    }
  }
  // While a save is running, the status line belongs to the save and is left alone.
  if (missing && !saving_keys_)
    key_status->setText(QStringLiteral("暂时读不到已保存的密钥；没有改动的密钥保存时保持原样。"));
}

// Saves in two parts: the plain preferences go to the client at once, then the known keys go to
// the key store, which answers later. A failure reported for the keys therefore does not undo the
// preferences.
void SettingsWindow::_save_keys() {
  if (saving_keys_) return;
  // Applied to the ID, the address and the model name; the keys are handed over exactly as the
  // fields hold them.
  auto trimmed = [](QLineEdit* e) { return clean(s(e->text())); };
  app_->update_preference("oxford_enabled", oxford_enabled->isChecked());
  app_->update_preference("oxford_id", trimmed(oxford_id));
  std::string base = trimmed(api_base);
  // An emptied address goes back to the default instead of being saved as empty.
  app_->update_preference("api_base", base.empty() ? std::string(DEFAULT_API_BASE) : base);
  app_->update_preference("api_model", trimmed(api_model));
  // A key whose stored value never arrived, and that the reader left alone,
  // stays as stored: an empty field would otherwise remove it.
  std::vector<std::pair<std::string, std::string>> entries;
  // If neither stored key could be read and the reader typed just the AI key, entries holds
  // "context" alone and the Oxford key is not touched.
  for (const char* name : {"oxford", "context"})
    if (key_known_[name]) entries.emplace_back(name, s(key_field(name)->text()));
  if (entries.empty()) {
    key_status->setText(QStringLiteral("已保存。"));
    return;
  }
  // The flag backs up the disabled button, because _save_keys is public and can be called without
  // it.
  saving_keys_ = true;
  save_button->setEnabled(false);
  key_status->setText(QStringLiteral("保存中…"));
  QPointer<SettingsWindow> self(this);
  // The failure text itself is not shown; its presence alone picks the message. The button comes
  // back either way, so the reader can try again.
  app_->save_keys(std::move(entries), [self](const std::optional<std::string>& failure) {
    if (!self) return;
    self->saving_keys_ = false;
    self->save_button->setEnabled(true);
    self->key_status->setText(failure ? QStringLiteral("保存失败，请重试。") : QStringLiteral("已保存。"));
  });
}

// Rows are numbered by a running counter, so a new line can be put in without renumbering the
// rest. The last value, 5, names the empty row that takes the spare height.
QWidget* SettingsWindow::about_tab() {
  auto* page = new QWidget;
  auto* g = grid_page(page);
  int row = 0;
  auto* top = new QWidget;
  auto* th = new QHBoxLayout(top);
  th->setContentsMargins(0, 0, 0, 8);
  if (!app_->icon_image.isNull()) {
    auto* icon = new QLabel;
    // A third of the image: every third pixel both ways.
    QImage img = app_->icon_image.toImage();
    // The division rounds down, which keeps the reads inside the image: a width of 256 gives 85
    // columns, and the last one reads pixel 84 * 3 = 252.
    QImage small(img.width() / 3, img.height() / 3, QImage::Format_ARGB32);
    for (int y = 0; y < small.height(); ++y)
      for (int x = 0; x < small.width(); ++x) small.setPixel(x, y, img.pixel(x * 3, y * 3));
    icon->setPixmap(QPixmap::fromImage(small));
    icon->setAccessibleName(QStringLiteral("zemo 图标"));
    th->addWidget(icon);
    th->addSpacing(14);
  }
  auto* names = new QWidget;
  auto* nv = new QVBoxLayout(names);
  nv->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(QStringLiteral("zemo"));
  title->setFont(QFont(QStringLiteral("Georgia"), 22));
  nv->addWidget(title);
  // The first part is made a std::string so that + joins text; two plain literals or pointers
  // cannot be added.
  nv->addWidget(new QLabel(q(std::string("你的随身阅读老师 · 版本 ") + VERSION + " · " +
                             std::string(platform_texts().system_name))));
  th->addWidget(names, 1);
  g->addWidget(top, row++, 0, 1, 2);
  g->addWidget(hint("划词翻译、汉字读音、听见发音。不保存文献内容或翻译历史。"), row++, 0, 1, 2);
  g->addWidget(hint("默认在本机离线翻译：语言包首次下载后，断网也能用。离线模型质量因语言而异，专业文献请结合上下文核对。牛津、社区与 AI "
                    "查询会清楚标注来源，仅在你启用或点击时联网。"),
               row++, 0, 1, 2);
  g->addWidget(new LinkLabel(QStringLiteral("访问 zemo 官网 ↗"), [this] { app_->open_url(PRODUCT_URL); }), row++, 0, 1, 2,
               Qt::AlignLeft);
  g->addWidget(hint("使用的开源组件：Qt、oneDNN、SentencePiece、ICU、OpenCC、libzip、libcurl、OpenSSL、nlohmann/json、libsecret、"
                    "speech-dispatcher、espeak-ng 与拼音数据。它们的许可说明见安装目录中的 NOTICE 文件。"),
               row++, 0, 1, 2);
  g->setRowStretch(row, 1);
  return page;
}

// Used for the first opening and for each later one. The tab is found by its visible title, and a
// name that matches none leaves the current tab as it is.
void SettingsWindow::show_tab(const std::string& tab) {
  // Keys the store could not give last time are asked for again.
  if (!reading_keys_ && (!key_known_["oxford"] || !key_known_["context"])) _load_keys();
  for (int i = 0; i < tabs->count(); ++i)
    if (s(tabs->tabText(i)) == tab) tabs->setCurrentIndex(i);
  QWidget::show();
  raise();
  activateWindow();
  // 100 tries, 10 ms apart, give the window about a second to appear.
  _front_when_mapped(100);
}

// Over a pinned main window (always on top) the settings would open hidden
// behind it: once mapped, this window joins the main window's layer.
void SettingsWindow::_front_when_mapped(int tries) {
  // Hidden again before it was mapped: give up, or the steps below would act on a window the
  // reader has closed.
  if (!isVisible()) return;
  QWindow* w = windowHandle();
  if (!w || !w->isExposed()) {
    // The timer is tied to this window, so a waiting try is dropped if the window is destroyed.
    // With no tries left, the window simply stays where the first raise put it.
    if (tries > 0) QTimer::singleShot(10, this, [this, tries] { _front_when_mapped(tries - 1); });
    return;
  }
  auto id = static_cast<NativeWindow>(w->winId());
  // Follows the pin both ways: an unpinned main window also takes this one out of the top layer.
  // The raise comes after the change, so it works within the new layer.
  set_always_on_top(id, app_->pin->isChecked());
  raise();
  force_foreground(id);
}

// Rebuilds the list from the client, at first and after each download. Clearing first keeps names
// from being listed twice. The button is enabled only with something to fetch and no download
// running, so recognition_busy_ must be up to date before the call.
void SettingsWindow::_fill_recognition_downloads() {
  if (!recognition_download) return;
  recognition_download->clear();
  // The reader sees the label; the item's data keeps the raw name, which the download needs.
  for (const auto& name : app_->integrations.downloadable_recognition_languages())
    recognition_download->addItem(q(tesseract_label(name)), q(name));
  recognition_download_button->setEnabled(!recognition_busy_ && recognition_download->count() > 0);
}

// Starts one download on the extra pool. The job works on copies of the name, the cancel flag and
// the download function, and everything that changes the window is handed to the client's _after
// and checks the guarded pointer there.
void SettingsWindow::_download_recognition_language() {
  if (recognition_busy_ || !recognition_download || recognition_download->currentIndex() < 0) return;
  std::string name = s(recognition_download->currentData().toString());
  std::string label = tesseract_label(name);
  recognition_busy_ = true;
  // Each download gets a flag of its own, so a cancel meant for an earlier one cannot stop this
  // one. The job shares ownership, which keeps the flag alive even if the window goes first.
  recognition_cancel_ = std::make_shared<std::atomic<bool>>(false);
  recognition_download_button->setEnabled(false);
  recognition_cancel_button->setEnabled(true);
  recognition_progress->setValue(0);
  recognition_progress->setVisible(true);
  recognition_status->setText(q("正在下载" + label + "的文字识别数据…"));
  QPointer<SettingsWindow> self(this);
  ZemoApp* app = app_;
  auto cancel = recognition_cancel_;
  auto download = app_->integrations.download_recognition_language;
  auto progress = [app, self, label](std::uint64_t bytes, std::uint64_t total) {
    app->_after([self, label, bytes, total] {
      // A report that arrives after the download has ended is dropped, so it cannot overwrite the
      // final message.
      if (!self || !self->recognition_busy_) return;
      char text[96];
      // A total of 0 means the size is not known: the bar stays at 0 and just the received amount
      // is shown. With 5,242,880 of 20,971,520 bytes the bar stands at 25 and the text reads "5.0
      // MB / 20.0 MB".
      if (total > 0) {
        self->recognition_progress->setValue(static_cast<int>(100 * bytes / total));
        std::snprintf(text, sizeof text, " · %.1f MB / %.1f MB", bytes / 1048576.0, total / 1048576.0);
      } else {
        self->recognition_progress->setValue(0);
        std::snprintf(text, sizeof text, " · %.1f MB", bytes / 1048576.0);
      }
      self->recognition_status->setText(q(label + text));
    });
  };
  bool submitted = app_->extra_pool->submit<bool>(
      [download, name, cancel, progress] {
        // The value true merely marks completion. A failure leaves download as an exception and
        // reaches the next function in job.error.
        download(name, cancel.get(), progress);
        return true;
      },
      [app, self, label](Outcome<bool> job) {
        // Stays empty on success, and the closure below takes an empty text as success.
        std::string error;
        if (!job.ok()) {
          // Rethrowing is how the stored exception's type is found again. HttpsError is tried
          // first so that its words are wrapped in the advice to check the network.
          try {
            std::rethrow_exception(job.error);
          } catch (const HttpsError& e) {
            // The network's own words, after ours.
            error = std::string("下载失败，请检查网络后重试（") + e.what() + "）。";
          } catch (const std::exception& e) {
            error = e.what();
          } catch (...) {
            error = "下载失败，请重试。";
          }
        }
        app->_after([self, label, error] {
          if (!self) return;
          // Cleared before the list is refilled below; otherwise the download button would stay
          // disabled.
          self->recognition_busy_ = false;
          self->recognition_cancel_button->setEnabled(false);
          if (error.empty()) self->recognition_progress->setValue(100);
          self->recognition_status->setText(
              q(error.empty() ? "已下载" + label + "的文字识别数据，截图翻译现在可以识别它。" : error));
          // Both the text of usable languages and the list of downloadable ones are asked for
          // again, since a new language may change them.
          self->recognition_languages->setText(q(self->app_->recognition_languages_text()));
          self->_fill_recognition_downloads();
        });
      });
  // The pool did not take the job, so its closing step will not run and the busy state is undone
  // here.
  if (!submitted) {
    recognition_busy_ = false;
    recognition_cancel_button->setEnabled(false);
    _fill_recognition_downloads();
  }
}

// The same ending as closeEvent, for callers in the program: the download is told to stop and the
// window is kept. The flag is null until a first download has started.
void SettingsWindow::close_window() {
  if (recognition_cancel_) recognition_cancel_->store(true);
  hide();
}

// Returns the visible title, the same form that show_tab accepts.
std::string SettingsWindow::current_tab() const { return s(tabs->tabText(tabs->currentIndex())); }

// setChecked does not send clicked, so the handler that calls the client does not run and the two
// cannot call each other in a loop.
void SettingsWindow::set_auto_selection(bool on) { auto_selection->setChecked(on); }

// Keeping the window also keeps key_known_ and any unsaved text in the dictionary fields.
void SettingsWindow::closeEvent(QCloseEvent* event) {
  // Hidden, never destroyed: the next open shows the same window as it was.
  // A recognition language being downloaded is given up.
  event->ignore();
  if (recognition_cancel_) recognition_cancel_->store(true);
  hide();
}

}  // namespace zemo::desktop
