/*
 * Checks the client on the machine it runs on and writes the result as a JSON report. run() takes
 * the steps in order: runtime parts, window, readings and key store, selection, instance lock,
 * hotkey, inference and, on request, screenshots. A step fails by throwing, which skips the steps
 * after it; run() catches the exception, puts its text in the report and turns the outcome into
 * the exit code. The window steps drive a real ZemoApp through Client, with do-nothing
 * integrations and a scratch store. A QApplication must exist beforehand.
 */
#include "desktop/ui/selftest.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/fsutil.h"
#include "common/json_write.h"
#include "common/platform/self.h"
#include "desktop/core/reading.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/instance.h"
#include "desktop/platform/keystore.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/texts.h"
#include "desktop/platform/watcher.h"
#include "desktop/ui/app.h"
#include "desktop/ui/settings.h"
#include "offline/client.h"
#include "offline/engine.h"

namespace zemo::desktop::selftest {

namespace {

namespace stdfs = std::filesystem;

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh directory removed when the step that made it ends.
class Scratch {
 public:
  Scratch() : guard_(fs::make_unique_dir(stdfs::temp_directory_path(), "zemo-self-test-")) {}
  const stdfs::path& path() const { return guard_.path(); }

 private:
  fs::RemoveGuard guard_;
};

// Claims success and no error, so the app goes on as if it had its hotkey while no key is taken
// from the system.
class NullHotkey : public HotkeyHandle {
 public:
  bool start() override { return true; }
  void stop() override {}
  std::optional<std::string> error() const override { return std::nullopt; }
};

class NullTray : public TrayHandle {
 public:
  bool start() override { return true; }
  void refresh() override {}
  void stop() override {}
  // start() succeeds, but the app is told that there is no tray to rely on.
  bool available() const override { return false; }
  std::optional<std::string> error() const override { return std::nullopt; }
};

// The window with do-nothing substitutes for the hotkey and the tray, the
// default preferences never saved, and no speech or browser.
Integrations substitutes() {
  Integrations i;
  i.make_hotkey = [](std::function<void()>, const std::string&) { return std::make_unique<NullHotkey>(); };
  i.make_tray = [](TrayCallbacks) { return std::make_unique<NullTray>(); };
  i.speak = [](const std::string&, const std::string&, bool, const std::optional<std::string>&) {};
  i.stop_speech = [] {};
  i.open_url = [](const std::string&) {};
  return i;
}

struct Client {
  explicit Client(const stdfs::path& store, bool hidden) : engine(store) {
    root = new MainWindow;
    AppOptions o;
    o.integrations = substitutes();
    o.fixed_preferences = true;
    o.start_hidden = hidden;
    app = new ZemoApp(root, &engine, std::move(o));
    QCoreApplication::processEvents();
  }
  // Also runs when a check throws. Workers get up to five seconds to finish before the app is
  // deleted, and the app goes before the window it was given.
  ~Client() {
    app->exit();  // whatever happened
    app->wait_for_workers(std::chrono::seconds(5));
    delete app;
    delete root;
  }
  // Outlives the app, which holds a pointer to it: the app is deleted in the destructor's body,
  // before the members are destroyed.
  ZemoEngine engine;
  MainWindow* root;
  ZemoApp* app;
};

// Formats keys for a failure message: {"oxford", "context"} becomes ['oxford', 'context'], and an
// empty list becomes [].
std::string joined_keys(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", '" : "'") + keys[i] + "'";
  return out + "]";
}

std::vector<std::string> shown_extras(ZemoApp* app) {
  std::vector<std::string> out;
  // Tests isHidden() and not isVisible(): inside a window that is itself hidden, no button is
  // visible, even one meant to be shown, and exercise_ui starts its window hidden.
  for (auto& [k, b] : app->extra_buttons)
    if (!b->isHidden()) out.push_back(k);
  return out;
}

LookupEntry sample_entry(const std::string& term, std::vector<std::string> senses, std::string phonetic,
                         std::vector<std::string> examples) {
  LookupEntry e;
  e.source = "Free Dictionary API · 社区词典，非牛津";
  e.definitions = std::move(senses);
  e.url = "https://en.wiktionary.org/wiki/" + term + "#English";
  e.phonetic = std::move(phonetic);
  e.examples = std::move(examples);
  return e;
}

// With a time given, an event loop runs for that long, so timers and repaints that come due
// meanwhile are handled; a plain sleep would hold them up.
void settle(int extra_ms = 0) {
  QCoreApplication::processEvents();
  if (extra_ms > 0) {
    QEventLoop loop;
    QTimer::singleShot(extra_ms, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::processEvents();
  }
}

// Step 1: what the program needs at run time is present and works.
void check_runtime() {
  if (!qApp) throw Failure("GUI toolkit unavailable");
  if (auto why = selection_component_missing()) throw Failure(*why);
  if (!GlobalHotkey::supported()) throw Failure("Global hotkeys are unavailable");
  QImage probe(4, 4, QImage::Format_RGBA8888);
  if (probe.isNull()) throw Failure("Image library unavailable");
  if (make("中").pinyin().empty()) throw Failure("Chinese-to-pinyin converter unavailable");
  auto exe = platform::self_image();
  if (exe.empty() || !stdfs::exists(exe)) throw Failure("Inference client program unavailable");
  (void)QSystemTrayIcon::isSystemTrayAvailable();  // the tray facility answers (it may have no tray)
  // winId() forces a native window into being, which shows that the platform can make one without
  // anything appearing on screen.
  auto* w = new QWidget;
  w->setAttribute(Qt::WA_DontShowOnScreen);
  w->winId();
  settle();
  delete w;
  settle();
}

}  // namespace

// Returns one label for each group of views that passed. The caller owns `store` and must keep it
// until the call returns. It has to hold no English to French model, or the missing-model check
// fails.
std::vector<std::string> exercise_ui(const stdfs::path& store) {
  std::vector<std::string> labels;
  Client c(store, true);
  ZemoApp* app = c.app;
  if (app->_selected_source() != "auto" || app->_selected_target() != "zh")
    throw Failure("New-user language defaults are invalid");
  WorkerResult r = app->_translate_worker("Hello", "en", "fr", "en", "reading");
  if (!r.needs_download) throw Failure("Missing model should offer inline download");
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != app->root && w->isVisible() && w->parentWidget() == nullptr && w->isWindow())
      throw Failure("Unexpected extra download window");
  labels.push_back("Main UI, beginner defaults, inline missing-model flow");

  DisplayState st;
  st.text = "rizz";
  st.translation = "魅力";
  st.source = "en";
  st.target = "zh";
  st.note = "社区释义可补充新词，需结合语境判断。";
  st.context = "“rizz”指吸引人的魅力，属于非正式用语。";
  st.entry = sample_entry("rizz", {"noun · charm"}, "rɪz", {"He has rizz."});
  app->_render(st);
  // The comparison covers order as well as content: extra_buttons must yield these four keys in
  // this sequence and no others.
  auto shown = shown_extras(app);
  if (shown != std::vector<std::string>{"oxford", "cambridge", "community", "context"} ||
      app->output_text().find("rizz") == std::string::npos)
    throw Failure("English term extras missing: " + joined_keys(shown));
  DisplayState reading;
  reading.text = "行";
  reading.reading = make("行");
  reading.source = "zh";
  reading.target = "zh";
  app->_render(reading);
  // The expected pinyin comes from the same reading object that was rendered, so this tests the
  // display and not the conversion.
  if (app->output_text().find(reading.reading->pinyin()) == std::string::npos ||
      app->extra_button("chinese")->isHidden())
    throw Failure("Chinese reading view incomplete");
  labels.push_back("Translation, dictionary, slang, AI and pinyin views");

  for (const char* tab : {"阅读", "语言", "词典", "关于"}) {
    app->open_settings(tab);
    settle();
  }
  if (auto* w = qobject_cast<SettingsWindow*>(app->settings_window.data())) w->close_window();
  labels.push_back("Settings tabs: reading, language, dictionary, about");
  return labels;
}

namespace {

// Captures the screen, not the widget, so that the window's frame can be in the picture. The
// margins are 8 at the left, right and bottom and 32 at the top: a client area at (48, 72) of 800
// × 600 gives a grab at (40, 40) of 816 × 640.
void picture(QWidget* w, const stdfs::path& dir, const std::string& name, std::vector<std::string>& list) {
  settle(600);
  QRect client(w->mapToGlobal(QPoint(0, 0)), w->size());
  QRect grab(client.x() - 8, client.y() - 32, client.width() + 16, client.height() + 40);
  QScreen* screen = QGuiApplication::screenAt(client.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  // The offsets count from the screen's own corner, so its origin is subtracted: on a screen
  // starting at x 1920, a grab at 1960 becomes 40.
  QPixmap shot = screen->grabWindow(0, grab.x() - screen->geometry().x(), grab.y() - screen->geometry().y(),
                                    grab.width(), grab.height());
  if (shot.isNull() || !shot.save(QString::fromStdString((dir / name).string()), "PNG"))
    throw Failure("Cannot write " + (dir / name).string());
  list.push_back(name);
}

}  // namespace

std::vector<std::string> capture_screens(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  std::vector<std::string> list;
  // Made before the client, so the directory is removed only after the client has been torn down.
  Scratch store;
  Client c(store.path(), false);
  ZemoApp* app = c.app;
  QWidget* root = app->root;
  root->move(40, 40);
  app->show_window(false);
  list.push_back("icon=" + (app->icon_image.isNull() ? std::string() : brand_image_path().string()));

  auto stage = [&](const std::string& input, const DisplayState& st, const char* status) {
    app->_replace_input(input);
    app->_render(st);
    if (status) app->status->setText(QString::fromUtf8(status));
  };
  DisplayState st;
  st.text = "The evidence suggests a significant improvement.";
  st.translation = "证据表明有显著的改善。";
  st.source = "en";
  st.target = "zh";
  stage(*st.text, st, "英语 → 中文（简体） · 本机离线翻译");
  picture(root, dir, "windows-1-sentence.png", list);

  // Starts from an empty state, so no field of the previous picture carries over.
  st = {};
  st.text = "significant";
  st.translation = "重要的";
  st.source = "en";
  st.target = "zh";
  st.entry = sample_entry("significant",
                          {"adjective · Having noticeable or major effects.",
                           "adjective · Reasonably large in number or amount."},
                          "/sɪɡˈnɪfɪkənt/", {});
  st.note = "社区释义可补充新词，需结合语境判断。";
  stage(*st.text, st, nullptr);
  picture(root, dir, "windows-2-term.png", list);

  st = {};
  st.text = "行";
  st.reading = make("行");
  st.source = "zh";
  st.target = "zh";
  stage("行", st, "汉字 · 普通话读音 · 本机查询");
  picture(root, dir, "windows-3-pinyin.png", list);

  stage("Hello, how are you?", {}, "本机还没有这组语言的离线语言包");
  // The download offer is staged by hand, with no translation attempted; the pending request
  // carries the app's current generation.
  app->_download_pending = PendingDownload{"Hello, how are you?", "auto", "fr", "en", "en", app->_generation};
  app->download_label->setText(QStringLiteral("首次翻译英语 → 法语，需要下载语言包。下载一次，以后离线使用。"));
  app->download_row->show();
  app->download_button->show();
  app->cancel_button->hide();
  app->download_progress->hide();
  picture(root, dir, "windows-4-download.png", list);

  app->open_settings("阅读");
  // The wait below lasts at most 100 rounds of 10 ms, about a second, and the picture is taken
  // even if the focus never arrives.
  QWidget* settings = app->settings_window;
  settings->move(80, 60);
  // Until the window manager has it in front.
  for (int i = 0; i < 100 && QGuiApplication::focusWindow() != settings->windowHandle(); ++i) settle(10);
  picture(settings, dir, "windows-6-settings.png", list);
  return list;
}

int run(const stdfs::path& report, const std::optional<stdfs::path>& model_root,
        const std::optional<stdfs::path>& screenshots) {
  const PlatformTexts& t = platform_texts();
  json::Json out = json::Json::object();
  // Stays false until the end of the try block, so any exception leaves it so. The checks list
  // keeps the labels of the steps passed before a failure, which shows how far the run came.
  out["ok"] = false;
  json::Json checks = json::Json::array();
  std::optional<json::Json> translation;
  std::optional<json::Json> shots;
  std::optional<std::string> error;
  try {
    check_runtime();
    checks.push_back(std::string(t.runtime_label));

    {
      Scratch store;
      for (const auto& l : exercise_ui(store.path())) checks.push_back(l);
    }

    {
      ChineseReading r = make("銀行");
      if (r.pinyin().find("yín") == std::string::npos || to_simplified("銀行") != "银行")
        throw Failure("Frozen pinyin or Traditional conversion failed");
      Scratch dir;
      KeyStore keys(dir.path() / "keys.json");
      bool ok = false;
      try {
        keys.save("probe", "value");
        std::string back = keys.read("probe");
        std::string file;
        if (stdfs::exists(keys.path())) file = fs::read_file(keys.path());
        // The probe must read back unchanged and must not stand in the file as plain text; where
        // no file exists, only the round trip counts.
        ok = back == "value" && file.find("value") == std::string::npos;
      } catch (const std::exception&) {
        ok = false;
      }
      try {
        keys.save("probe", "");  // the reader's key store keeps no trace of the probe
      } catch (const std::exception&) {
      }
      // Thrown only after the attempt to clear the probe, so a failed check does not skip the
      // clean-up.
      if (!ok) throw Failure(std::string(t.keys_failed));
      checks.push_back(std::string(t.reading_and_keys_label));
    }

    {
      SelectionWatcher watcher([] {});
      if (!watcher.start()) throw Failure(watcher.error().value_or("Selection watcher did not start"));
      watcher.stop();
      if (watcher.running()) throw Failure("Selection watcher did not stop");
      checks.push_back(std::string(t.watcher_label));
    }

    if (auto why = selection_source_unavailable()) throw Failure(std::string(t.selection_failed));
    checks.push_back(std::string(t.selection_label));

    {
      // A lock of our own, so that a client the reader is running is not disturbed.
      Scratch dir;
      auto first = acquire_single_instance(dir.path());
      if (!first) throw Failure("Cannot acquire test single-instance mutex");
      // The first lock is still held here, so getting a second one on the same directory is the
      // failure.
      auto second = acquire_single_instance(dir.path());
      if (second) throw Failure("Duplicate instance was allowed");
      checks.push_back(std::string(t.instance_label));
    }

    {
      GlobalHotkey hotkey([] {});
      hotkey.start();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      hotkey.stop();
      // The verdict is read after start, a 300 ms pause and stop, so an error recorded during the
      // pause counts too.
      if (hotkey.error()) throw Failure(*hotkey.error());
      checks.push_back(std::string(t.hotkey_label));
    }

    {
      std::optional<Scratch> empty;
      if (!model_root) empty.emplace();
      InferenceClient client((model_root ? *model_root : empty->path()).string());
      try {
        // With models, a real English to French translation must contain "Bonjour". Without them,
        // English to English is asked of an empty directory, and the call only has to return
        // without throwing.
        auto r = model_root ? client.translate("Hello, how are you?", "en", "fr")
                            : client.translate("Hello, how are you?", "en", "en");
        client.close();
        std::string text = r.value("translation", std::string());
        if (model_root && text.find("Bonjour") == std::string::npos) throw Failure("Unexpected translation: " + text);
        translation = r;
      } catch (...) {
        // Closes the client on failure as well. A wrong translation is thrown after the first
        // close(), so close() must accept being called twice.
        client.close();
        throw;
      }
      checks.push_back("Frozen subprocess inference and clean shutdown");
    }

    if (screenshots) shots = json::Json(capture_screens(*screenshots));
    out["ok"] = true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Reached after success and failure alike; the optional entries appear only if their step got
  // that far. An exception from writing the report is not caught here and goes to the caller.
  out["checks"] = checks;
  if (translation) out["translation"] = *translation;
  if (shots) out["screenshots"] = *shots;
  if (error) out["error"] = *error;
  fs::write_file_atomic(report, ".self-test-", json::dump_indented(out));
  return out["ok"].get<bool>() ? 0 : 1;
}

}  // namespace zemo::desktop::selftest
