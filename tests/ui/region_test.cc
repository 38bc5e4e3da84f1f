// The screen region capture inside the client: the frozen screen shown on
// every monitor, the rectangle dragged with the pointer, its picture handed
// to recognition, and the text handed over as a captured selection; every
// way out (cancel, nothing found, failure, a stale result) as the reader
// expects. The screen and the recogniser are substitutes here (the real ones
// have tests of their own and the end-to-end test).
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "desktop/ocr/recognizer.h"
#include "desktop/platform/hotkey.h"
#include "desktop/ui/region_overlay.h"
#include "desktop/ui/settings.h"
#include "offline/codes.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

class FakeRegionHotkey : public HotkeyHandle {
 public:
  FakeRegionHotkey(std::string* active, std::optional<std::string>* refused, std::string choice)
      : active_(active), refused_(refused), choice_(std::move(choice)) {}
  bool start() override {
    if (*refused_ == choice_) {
      error_ = "快捷键 " + region_hotkey_label(choice_) + " 已被其他程序占用，请在设置里换一个。";
      return false;
    }
    *active_ = choice_;
    return true;
  }
  void stop() override {}
  std::optional<std::string> error() const override { return error_; }

 private:
  std::string* active_;
  std::optional<std::string>* refused_;
  std::string choice_;
  std::optional<std::string> error_;
};

// Escape held system-wide: whether it is held now.
class FakeCancelKey : public HotkeyHandle {
 public:
  explicit FakeCancelKey(bool* held) : held_(held) {}
  ~FakeCancelKey() override { *held_ = false; }
  bool start() override { return *held_ = true; }
  void stop() override { *held_ = false; }
  std::optional<std::string> error() const override { return std::nullopt; }

 private:
  bool* held_;
};

class RegionCapture : public ClientTest {
 protected:
  // A screen whose every pixel tells where it is: grey level x % 256 in
  // blue, y % 256 in green.
  static ScreenGrab screen(int width, int height) {
    ScreenGrab g;
    g.width = width;
    g.height = height;
    g.bgra.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        auto* p = &g.bgra[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = static_cast<std::uint8_t>(x % 256);
        p[1] = static_cast<std::uint8_t>(y % 256);
        p[2] = 0;
        p[3] = 255;
      }
    return g;
  }

  void start_region(std::function<void(AppOptions&)> more = {}) {
    start([this, more](AppOptions& o) {
      o.integrations.make_region_hotkey = [this](std::function<void()> cb, const std::string& choice) {
        region_press = cb;
        return std::make_unique<FakeRegionHotkey>(&region_choice, &refused, choice);
      };
      o.integrations.make_cancel_key = [this](std::function<void()> cb) {
        cancel_press = cb;
        return std::make_unique<FakeCancelKey>(&cancel_held);
      };
      o.integrations.grab_screen = [this](std::string& error) -> std::optional<ScreenGrab> {
        ++grabs;
        if (grab_error) {
          error = *grab_error;
          return std::nullopt;
        }
        QRect v = QGuiApplication::primaryScreen()->virtualGeometry();
        return screen(v.width(), v.height());
      };
      o.integrations.recognize = [this](const GrayImage& image, const std::string& source) {
        std::unique_lock l(mu);
        images.push_back(image);
        sources.push_back(source);
        if (hold) cv.wait(l, [&] { return !hold; });
        if (failure) throw RecognitionError(*failure);
        return answer;
      };
      o.integrations.prepare_recognition = [this](const std::string& source) {
        std::lock_guard l(mu);
        prepared.push_back(source);
      };
      o.integrations.recognition_languages = [] { return std::vector<std::string>{"chi_sim", "eng"}; };
      if (more) more(o);
    });
  }

  RegionOverlay* overlay() { return qobject_cast<RegionOverlay*>(app->region_overlay.data()); }

  // Presses the hotkey as its thread would and waits for the overlay.
  RegionOverlayWindow* open_overlay() {
    region_press();
    EXPECT_TRUE(wait_until([&] { return overlay() != nullptr; }, 10000));
    if (!overlay()) return nullptr;
    auto* w = overlay()->windows().front();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w, 10000));
    return w;
  }

  void drag(QWidget* w, QPoint from, QPoint to) {
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    QTest::mouseMove(w, (from + to) / 2);
    QTest::mouseMove(w, to);
    QTest::mouseRelease(w, Qt::LeftButton, {}, to);
  }

  std::size_t recognised() {
    std::lock_guard l(mu);
    return images.size();
  }

  std::function<void()> region_press;
  std::function<void()> cancel_press;
  bool cancel_held = false;
  std::string region_choice;
  std::optional<std::string> refused;
  int grabs = 0;
  std::optional<std::string> grab_error;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::optional<std::string> failure;
  std::string answer = "The book is on the table.";
  std::vector<GrayImage> images;
  std::vector<std::string> sources;
  std::vector<std::string> prepared;
};

TEST_F(RegionCapture, TheDraggedRectangleIsReadAndTranslatedAsACapture) {
  install_toy();
  start_region();
  EXPECT_EQ(region_choice, "ctrl_alt_o");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(prepared, std::vector<std::string>{"auto"});  // the recogniser is warm before the first press
  }
  choose(app->target, "法语");
  auto* w = open_overlay();
  ASSERT_TRUE(w);
  // Every monitor is covered; the overlay shows the frozen picture.
  EXPECT_EQ(overlay()->windows().size(), QGuiApplication::screens().size());
  EXPECT_EQ(w->geometry(), w->monitor()->geometry());
  qreal dpr = w->monitor()->devicePixelRatio();
  // The scaled run (ui_region_scaled): logical pointer positions, device pixels read.
  if (const char* f = std::getenv("QT_SCALE_FACTOR")) EXPECT_DOUBLE_EQ(dpr, std::atof(f));
  drag(w, QPoint(40, 30), QPoint(240, 130));
  ASSERT_TRUE(wait_until([&] { return s(app->input->toPlainText()) == "The book is on the table."; }));
  ASSERT_TRUE(wait_until([&] { return output().find("Le livre est sur la table.") != std::string::npos; })) << output();
  EXPECT_FALSE(app->region_overlay);
  ASSERT_EQ(recognised(), 1u);
  // The picture is the rectangle itself, in grey, from the frozen screen.
  const GrayImage& g = images[0];
  ASSERT_EQ(g.width, static_cast<int>(200 * dpr));
  ASSERT_EQ(g.height, static_cast<int>(100 * dpr));
  auto expect_grey = [](int x, int y) { return static_cast<int>((((y % 256) * 587) + ((x % 256) * 114) + 500) / 1000); };
  EXPECT_EQ(g.pixels[0], expect_grey(static_cast<int>(40 * dpr), static_cast<int>(30 * dpr)));
  EXPECT_EQ(g.pixels[g.pixels.size() - 1],
            expect_grey(static_cast<int>(240 * dpr) - 1, static_cast<int>(130 * dpr) - 1));
  EXPECT_EQ(sources[0], "auto");
  EXPECT_TRUE(root->isVisible());

  // With the source chosen, recognition reads that language.
  choose(app->source, "英语");
  answer = "  A second   line\u00AD ";
  w = open_overlay();
  ASSERT_TRUE(w);
  drag(w, QPoint(300, 300), QPoint(310, 320));
  ASSERT_TRUE(wait_until([&] { return s(app->input->toPlainText()) == "A second   line"; }));
  EXPECT_EQ(sources.back(), "en");
  EXPECT_TRUE(errors.empty());
}

// Run for real by ui_region_two_monitors (a desktop of two monitors side by
// side); on the ordinary one-monitor desktop there is nothing to cross.
TEST_F(RegionCapture, ARectangleAcrossTwoMonitors) {
  if (std::getenv("ZEMO_EXPECT_MONITORS") == nullptr && QGuiApplication::screens().size() < 2)
    GTEST_SKIP() << "one monitor";
  ASSERT_EQ(QGuiApplication::screens().size(), 2u);
  start_region();
  auto* w = open_overlay();
  ASSERT_TRUE(w);
  ASSERT_EQ(overlay()->windows().size(), 2u);
  RegionOverlayWindow* left = nullptr;
  for (auto* o : overlay()->windows()) {
    EXPECT_EQ(o->geometry(), o->monitor()->geometry());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(o, 10000));
    if (o->monitor()->geometry().x() == 0) left = o;
  }
  ASSERT_TRUE(left);
  RegionOverlayWindow* right = overlay()->windows()[0] == left ? overlay()->windows()[1] : overlay()->windows()[0];
  // Each monitor in device pixels, whatever its scale (ui_region_mixed_dpi).
  EXPECT_EQ(left->device_rect(), QRect(0, 0, 1600, 900));
  EXPECT_EQ(right->device_rect(), QRect(1600, 0, 1280, 720));
  qreal dl = left->monitor()->devicePixelRatio(), dr = right->monitor()->devicePixelRatio();
  if (const char* f = std::getenv("QT_SCREEN_SCALE_FACTORS")) EXPECT_NE(dl, dr) << f;
  // Pressed on the left monitor, released on the right one, 100 of its
  // logical pixels into it. The pointer arrives as the system reports it, in
  // device pixels: given relative to the left window (whose scale is 1), the
  // test's events pass through the same conversion.
  ASSERT_EQ(dl, 1.0);
  QPoint end(1600 + static_cast<int>(100 * dr), static_cast<int>(100 * dr));
  drag(left, QPoint(1500, 400), end);
  ASSERT_TRUE(wait_until([&] { return recognised() == 1; }));
  const GrayImage& g = images[0];
  EXPECT_EQ(g.width, end.x() - 1500);
  EXPECT_EQ(g.height, 400 - end.y());
  auto grey = [](int x, int y) { return static_cast<int>((((y % 256) * 587) + ((x % 256) * 114) + 500) / 1000); };
  EXPECT_EQ(g.pixels[0], grey(1500, end.y()));
  EXPECT_EQ(g.pixels.back(), grey(end.x() - 1, 399));
  ASSERT_TRUE(wait_until([&] { return s(app->input->toPlainText()) == "The book is on the table."; }));
}

TEST_F(RegionCapture, CancellingLeavesEverythingAsItWas) {
  start_region();
  set_input("typed before");
  long generation = app->_generation;
  struct Way {
    const char* what;
    std::function<void(QWidget*)> act;
  };
  const Way ways[] = {
      {"Escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }},
      // As the system-wide key's thread calls back when another program
      // has the keyboard.
      {"Escape held system-wide", [this](QWidget*) { std::thread(cancel_press).join(); }},
      {"a right click", [](QWidget* w) { QTest::mouseClick(w, Qt::RightButton, {}, QPoint(50, 50)); }},
      {"a click without a drag", [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(50, 50)); }},
      {"a rectangle one pixel high",
       [this](QWidget* w) { drag(w, QPoint(50, 50), QPoint(250, 51)); }},
      {"a right click during a drag",
       [](QWidget* w) {
         QTest::mousePress(w, Qt::LeftButton, {}, QPoint(10, 10));
         QTest::mouseMove(w, QPoint(200, 200));
         QTest::mousePress(w, Qt::RightButton, {}, QPoint(200, 200));
       }},
  };
  for (const auto& way : ways) {
    auto* w = open_overlay();
    ASSERT_TRUE(w) << way.what;
    EXPECT_TRUE(cancel_held) << way.what;
    way.act(w);
    EXPECT_TRUE(wait_until([&] { return !app->region_overlay; }, 5000)) << way.what;
    EXPECT_FALSE(cancel_held) << way.what;
    QTest::qWait(50);  // the queued answer of a cancel has run
    EXPECT_EQ(s(app->input->toPlainText()), "typed before") << way.what;
    EXPECT_EQ(app->_generation, generation) << way.what;
    EXPECT_FALSE(app->_busy) << way.what;
    // The main window's own Escape (hide, or exit without a tray) never saw it.
    EXPECT_FALSE(app->_closed.load()) << way.what;
    EXPECT_TRUE(root->isVisible()) << way.what;
  }
  EXPECT_EQ(recognised(), 0u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(RegionCapture, NothingFoundFailuresAndStaleResults) {
  start_region();
  set_input("kept");
  // Nothing recognised: a hint, the input kept.
  answer = "";
  auto* w = open_overlay();
  ASSERT_TRUE(w);
  drag(w, QPoint(10, 10), QPoint(200, 200));
  ASSERT_TRUE(wait_until([&] { return !app->_busy && recognised() == 1; }));
  ASSERT_TRUE(wait_until([&] { return status() == "框选的区域里没有识别出文字。可以框得贴近文字一些，或放大后再试。"; }))
      << status();
  EXPECT_EQ(s(app->input->toPlainText()), "kept");

  // A failed recognition: its message in the error box.
  failure = "文字识别进程意外退出，请重试。";
  w = open_overlay();
  drag(w, QPoint(10, 10), QPoint(200, 200));
  ASSERT_TRUE(wait_until([&] { return !errors.empty(); }));
  EXPECT_EQ(errors.back(), "zemo|文字识别进程意外退出，请重试。");
  EXPECT_EQ(s(app->input->toPlainText()), "kept");
  failure.reset();

  // The screen cannot be had (a Wayland session): said at once, no overlay.
  grab_error = "当前是 Wayland 会话，X11 程序无法截取屏幕，截图翻译无法使用；可先用系统截图工具，或从托盘选“翻译剪贴板”。";
  region_press();
  ASSERT_TRUE(wait_until([&] { return errors.size() == 2; }));
  EXPECT_EQ(errors.back(), "zemo|" + *grab_error);
  EXPECT_FALSE(app->region_overlay);
  grab_error.reset();

  // Typing while recognition runs: the older result never replaces it.
  answer = "late text";
  {
    std::lock_guard l(mu);
    hold = true;
  }
  w = open_overlay();
  drag(w, QPoint(10, 10), QPoint(200, 200));
  ASSERT_TRUE(wait_until([&] { return recognised() == 3; }));
  // A press while busy is dropped: no second overlay.
  int before = grabs;
  region_press();
  QTest::qWait(100);
  EXPECT_EQ(grabs, before);
  EXPECT_FALSE(app->region_overlay);
  type(" and more");
  {
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  QTest::qWait(50);
  EXPECT_EQ(s(app->input->toPlainText()), "kept and more");
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(RegionCapture, TheWindowButtonStepsAsideAndComesBack) {
  start_region();
  ASSERT_TRUE(root->isVisible());
  click(app->region_button);
  ASSERT_TRUE(wait_until([&] { return overlay() != nullptr; }, 10000));
  EXPECT_FALSE(root->isVisible());  // not in the picture
  auto* w = overlay()->windows().front();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 10000));
  QTest::keyClick(w, Qt::Key_Escape);
  ASSERT_TRUE(wait_until([&] { return root->isVisible(); }, 5000));
}

TEST_F(RegionCapture, ItsHotkeyFollowsTheSameRulesInTheSettings) {
  start_region();
  app->open_settings("阅读");
  auto* w = qobject_cast<SettingsWindow*>(app->settings_window.data());
  ASSERT_TRUE(w);
  EXPECT_EQ(s(w->region_hotkey->currentText()), "Ctrl + Alt + O");
  refused = "alt_shift_o";
  choose(w->region_hotkey, "Alt + Shift + O");
  EXPECT_EQ(s(w->hotkey_status->text()), "快捷键 Alt + Shift + O 已被其他程序占用，请在设置里换一个。");
  EXPECT_EQ(region_choice, "ctrl_alt_o");
  EXPECT_EQ(load_preferences()["region_hotkey"], "ctrl_alt_o");
  refused.reset();
  choose(w->region_hotkey, "Alt + Shift + O");
  EXPECT_EQ(s(w->hotkey_status->text()), "截图翻译已改为 Alt + Shift + O。");
  EXPECT_EQ(region_choice, "alt_shift_o");
  EXPECT_EQ(load_preferences()["region_hotkey"], "alt_shift_o");
  // The language tab says what recognition can read.
  EXPECT_EQ(s(w->recognition_languages->text()),
            "截图翻译可识别：中文（简体）、英语。原文为“自动识别”时按中文（简体）、英语识别。");
}

TEST_F(RegionCapture, RecognitionLanguagesAreDownloadedFromTheLanguageTab) {
  // Where the client offers downloads (Windows): a fake download that
  // reports progress, then fails once, is cancelled once, then succeeds.
  std::vector<std::string> installed{"chi_sim", "eng"};
  std::vector<std::string> asked;
  std::atomic<int> mode{0};  // 0 fails, 1 waits for the cancel, 2 succeeds
  std::mutex m;
  start_region([&](AppOptions& o) {
    o.integrations.recognition_languages = [&] {
      std::lock_guard l(m);
      return installed;
    };
    o.integrations.downloadable_recognition_languages = [&] {
      std::lock_guard l(m);
      std::vector<std::string> offer;
      for (std::string n : {"fra", "jpn"})
        if (std::find(installed.begin(), installed.end(), n) == installed.end()) offer.push_back(n);
      return offer;
    };
    o.integrations.download_recognition_language = [&](const std::string& name, const std::atomic<bool>* cancel,
                                                        ByteProgress progress) {
      {
        std::lock_guard l(m);
        asked.push_back(name);
      }
      progress(1048576, 4194304);
      if (mode == 0) throw HttpsError("Couldn't connect to server");
      if (mode == 1) {
        while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw ModelError("下载已取消。");
      }
      std::lock_guard l(m);
      installed.push_back(name);
      std::sort(installed.begin(), installed.end());
    };
  });
  app->open_settings("语言");
  auto* w = qobject_cast<SettingsWindow*>(app->settings_window.data());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->recognition_download);
  ASSERT_EQ(w->recognition_download->count(), 2);
  EXPECT_EQ(s(w->recognition_download->itemText(0)), "法语");
  EXPECT_FALSE(w->recognition_cancel_button->isEnabled());
  EXPECT_FALSE(w->recognition_progress->isVisible());

  // A failure: its message, and the language still offered.
  click(w->recognition_download_button);
  ASSERT_TRUE(wait_until(
      [&] { return s(w->recognition_status->text()) == "下载失败，请检查网络后重试（Couldn't connect to server）。"; },
      10000));
  EXPECT_EQ(w->recognition_download->count(), 2);
  EXPECT_TRUE(w->recognition_download_button->isEnabled());

  // Cancelled by its button while it runs.
  mode = 1;
  click(w->recognition_download_button);
  ASSERT_TRUE(wait_until([&] { return w->recognition_cancel_button->isEnabled(); }, 10000));
  EXPECT_FALSE(w->recognition_download_button->isEnabled());
  ASSERT_TRUE(wait_until([&] { return s(w->recognition_status->text()).find("1.0 MB / 4.0 MB") != std::string::npos; },
                         10000));
  EXPECT_EQ(w->recognition_progress->value(), 25);
  EXPECT_TRUE(w->recognition_progress->isVisible());
  click(w->recognition_cancel_button);
  ASSERT_TRUE(wait_until([&] { return s(w->recognition_status->text()) == "下载已取消。"; }, 10000));
  EXPECT_FALSE(w->recognition_cancel_button->isEnabled());

  // Done: the language leaves the offer and joins what recognition reads.
  mode = 2;
  click(w->recognition_download_button);
  ASSERT_TRUE(wait_until([&] { return w->recognition_download->count() == 1; }, 10000));
  EXPECT_EQ(s(w->recognition_status->text()), "已下载法语的文字识别数据，截图翻译现在可以识别它。");
  EXPECT_EQ(w->recognition_progress->value(), 100);
  EXPECT_EQ(s(w->recognition_download->itemText(0)), "日语");
  EXPECT_NE(s(w->recognition_languages->text()).find("法语"), std::string::npos);
  std::lock_guard l(m);
  EXPECT_EQ(asked, (std::vector<std::string>{"fra", "fra", "fra"}));
}

TEST_F(RegionCapture, NoDownloadRowWhereTheSystemProvidesTheLanguages) {
  start_region();
  app->open_settings("语言");
  auto* w = qobject_cast<SettingsWindow*>(app->settings_window.data());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->recognition_download, nullptr);
}

}  // namespace
}  // namespace zemo::desktop::test
