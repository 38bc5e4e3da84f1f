// A client on the private desktop: its own data directory and package
// store, recorders in place of the integrations that would reach outside
// the test, and waits with bounded time-outs.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/ui/app.h"
#include "desktop/ui/output_box.h"
#include "offline/engine.h"
#include "tests/pipeline/packages.h"
#include "tests/support/support.h"

namespace zemo::desktop::test {

using zemo::test::TempDir;

inline std::string s(const QString& v) { return v.toUtf8().toStdString(); }
inline QString q(const std::string& v) { return QString::fromUtf8(v.data(), static_cast<int>(v.size())); }

// Sets an environment variable for the object's lifetime.
class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~Env() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Integration substitutes that record what the client asked of them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> spoken;  // "language|culture|text"
  std::vector<std::string> opened;
  int speech_stops = 0;
  std::function<void()> speak_hook;  // runs inside speak (a test may block or throw here)
  bool tray_available = false;
  int tray_refreshes = 0;
  std::string hotkey_choice;
  std::optional<std::string> hotkey_error_for;  // a choice whose start fails
  bool watcher_can_start = false;  // with a watcher at all: see with_watcher
  bool watcher_running = false;
  std::string capture_text;
  std::string copy_text;
  int copies = 0;
  std::vector<std::string> spoken_copy() {
    std::lock_guard l(mu);
    return spoken;
  }
};

class FakeHotkey : public HotkeyHandle {
 public:
  FakeHotkey(Recorder* r, std::string choice) : r_(r), choice_(std::move(choice)) {}
  bool start() override {
    if (r_->hotkey_error_for == choice_) {
      error_ = "快捷键 " + hotkey_label_of(choice_) + " 已被其他程序占用，请在设置里换一个。";
      return false;
    }
    r_->hotkey_choice = choice_;
    return true;
  }
  void stop() override {}
  std::optional<std::string> error() const override { return error_; }
  static std::string hotkey_label_of(const std::string& c) { return c == "alt_grave" ? "Alt + `" : "Ctrl + Alt + T"; }

 private:
  Recorder* r_;
  std::string choice_;
  std::optional<std::string> error_;
};

class FakeWatcher : public WatcherHandle {
 public:
  explicit FakeWatcher(Recorder* r) : r_(r) {}
  bool start() override { return r_->watcher_running = r_->watcher_can_start; }
  void stop() override { r_->watcher_running = false; }
  bool running() const override { return r_->watcher_running; }
  std::optional<std::string> error() const override {
    if (r_->watcher_can_start) return std::nullopt;
    return std::string("无法开启划词自动翻译，请改用快捷键。");
  }

 private:
  Recorder* r_;
};

class FakeTray : public TrayHandle {
 public:
  explicit FakeTray(Recorder* r) : r_(r) {}
  bool start() override { return r_->tray_available; }
  void refresh() override { ++r_->tray_refreshes; }
  void stop() override { r_->tray_available = false; }
  bool available() const override { return r_->tray_available; }
  std::optional<std::string> error() const override { return std::nullopt; }

 private:
  Recorder* r_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : config_env_("XDG_CONFIG_HOME", (tmp / "config").string()),
        appdata_env_("APPDATA", "") {}

  void SetUp() override {
    store = tmp / "store";
    std::filesystem::create_directories(store);
    errors_timer_ = new QTimer;
    // Modal error boxes run their own loop: note and close them from a timer.
    QObject::connect(errors_timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        errors.push_back(s(box->windowTitle()) + "|" + s(box->text()));
        box->accept();
      }
    });
    errors_timer_->start(20);
  }

  void TearDown() override {
    // Keys live in the session's keyring, shared by the tests of one run.
    for (const char* name : {"oxford", "context"}) {
      try {
        KeyStore(tmp / "keys.json").save(name, "");
      } catch (...) {
      }
    }
    if (app) {
      app->exit();
      app->wait_for_workers(std::chrono::seconds(10));
    }
    delete app;
    app = nullptr;
    delete root;
    delete errors_timer_;
  }

  void install_toy(const std::string& from = "en", const std::string& to = "fr") {
    zemo::test::make_package(store, from, to);
  }

  Integrations fakes() {
    Integrations i;
    Recorder* r = &rec;
    if (with_watcher)
      i.make_watcher = [r](std::function<void()>, std::function<NativeWindow()>) {
        return std::make_unique<FakeWatcher>(r);
      };
    i.make_hotkey = [r](std::function<void()>, const std::string& choice) {
      return std::make_unique<FakeHotkey>(r, choice);
    };
    i.make_tray = [r](TrayCallbacks cb) {
      tray_callbacks() = cb;
      return std::make_unique<FakeTray>(r);
    };
    i.speak = [r](const std::string& text, const std::string& lang, bool, const std::optional<std::string>& culture) {
      {
        std::lock_guard l(r->mu);
        r->spoken.push_back(lang + "|" + culture.value_or("") + "|" + text);
      }
      if (r->speak_hook) r->speak_hook();
    };
    i.stop_speech = [r] { ++r->speech_stops; };
    i.open_url = [r](const std::string& a) { r->opened.push_back(a); };
    i.capture = [r](double) { return r->capture_text; };
    i.copy = [r](NativeWindow) {
      ++r->copies;
      return r->copy_text;
    };
    return i;
  }
  static TrayCallbacks& tray_callbacks() {
    static TrayCallbacks cb;
    return cb;
  }

  // Builds the client; `prepare` may change the options first.
  void start(std::function<void(AppOptions&)> prepare = {}, bool with_engine = true) {
    root = new MainWindow;
    if (with_engine) engine = std::make_unique<ZemoEngine>(store);
    AppOptions o;
    o.integrations = fakes();
    o.keys.emplace(tmp / "keys.json");
    if (prepare) prepare(o);
    bool hidden = o.start_hidden;
    app = new ZemoApp(root, engine.get(), std::move(o));
    if (!hidden) {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(root, 10000));
    }
  }

  bool wait_until(const std::function<bool()>& pred, int ms = 30000) { return QTest::qWaitFor(pred, ms); }

  std::string status() const { return s(app->status->text()); }
  std::string output() const { return app->output_text(); }
  // Typed at the end of the input, as a reader would.
  void type(const std::string& text) {
    app->input->setFocus();
    app->input->moveCursor(QTextCursor::End);
    QTest::keyClicks(app->input, q(text));
  }
  // As a reader's paste would: one edit of the input box.
  void set_input(const std::string& text) {
    app->input->setFocus();
    app->input->selectAll();
    app->input->insertPlainText(q(text));
  }
  // A press near the left end: check boxes react only over their box and text.
  void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, b->height() / 2)); }
  void choose(QComboBox* c, const std::string& label) {
    int i = c->findText(q(label));
    ASSERT_GE(i, 0) << label;
    c->setCurrentIndex(i);
    emit c->activated(i);  // what a reader's choice sends
  }
  std::vector<std::string> shown_extras() const {
    std::vector<std::string> out;
    for (auto& [k, b] : app->extra_buttons)
      if (b->isVisible()) out.push_back(k);
    return out;
  }
  // Translates `text` and waits for the request to finish.
  void translate_text(const std::string& text) {
    set_input(text);
    click(app->translate_button);
    ASSERT_TRUE(wait_until([&] { return !app->_busy; })) << status();
  }
  // Holds the translation pool's one thread until released, so a test can
  // change the window while a request waits.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
  };
  std::shared_ptr<Gate> hold_pool() {
    auto g = std::make_shared<Gate>();
    app->pool->submit([g] {
      std::unique_lock l(g->mu);
      g->cv.wait(l, [&] { return g->open; });
    });
    return g;
  }

  bool with_watcher = false;
  TempDir tmp;
  Env config_env_;
  Env appdata_env_;
  std::filesystem::path store;
  std::unique_ptr<ZemoEngine> engine;
  MainWindow* root = nullptr;
  ZemoApp* app = nullptr;
  Recorder rec;
  std::vector<std::string> errors;
  QTimer* errors_timer_ = nullptr;
};

}  // namespace zemo::desktop::test
