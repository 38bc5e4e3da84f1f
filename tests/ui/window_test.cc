// The window's skeleton: the queue, the inbox, placement, show/hide/exit,
// the choosers, swap, copy, generations and preference handling.
#include <QClipboard>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include <fstream>

#include "desktop/core/languages.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

// Drives the main window of a live client on an X desktop and checks what a reader or the window
// manager would see: texts, saved preferences, position, stacking and icons. Placement is tested
// as a plain function; the other tests use the fixture, where start() builds the client and app
// and root then give access to it. Files, environment and rec switches that should affect the
// start have to be in place before start(). Work queued from other threads and answers from the X
// server arrive later, so those tests poll with wait_until instead of checking at once.
TEST(Placement, FollowsThePointerAndStaysInTheWorkArea) {
  // The corner sits 16 pixels right of and below the pointer: 100 gives 116. A window that would
  // overrun is pulled back, leaving 8 pixels at the right and 40 at the bottom: pointer 1900, 1000
  // gives 1920 - 640 - 8 = 1272 and 1040 - 560 - 40 = 440. The left and top edges have the last
  // word: 1920 - 2000 - 8 is negative, so the oversized window starts at 0.
  struct Case {
    int x, y, w, h;
    WorkArea area;
    int left, top;
  } cases[] = {
      {100, 100, 640, 560, {0, 0, 1920, 1040}, 116, 116},
      {1900, 1000, 640, 560, {0, 0, 1920, 1040}, 1272, 440},
      {500, 300, 2000, 1200, {0, 0, 1920, 1040}, 0, 0},  // larger than the work area: its top-left corner
      {-50, -50, 640, 560, {100, 20, 1920, 1040}, 100, 20},
      {2000, 100, 640, 560, {1920, 0, 3840, 1040}, 2016, 116},  // a second monitor
  };
  for (const auto& c : cases) {
    auto [l, t] = place_near(c.x, c.y, c.w, c.h, c.area);
    EXPECT_EQ(l, c.left) << c.x << "," << c.y;
    EXPECT_EQ(t, c.top) << c.x << "," << c.y;
  }
}

using Window = ClientTest;

TEST_F(Window, StartsWithTheDefaultsAndTheWelcomeLine) {
  start();
  EXPECT_EQ(s(root->windowTitle()), "zemo");
  EXPECT_EQ(s(app->source->currentText()), "自动识别");
  EXPECT_EQ(s(app->target->currentText()), "中文（简体）");
  EXPECT_EQ(s(app->fallback->currentText()), "英语");
  EXPECT_EQ(app->_selected_source(), "auto");
  EXPECT_EQ(app->_selected_target(), "zh");
  EXPECT_EQ(app->_selected_fallback(), "en");
  // One entry more than the target list, because automatic detection can be chosen as a source but
  // not as a target.
  EXPECT_EQ(app->source->count(), 51);
  EXPECT_EQ(app->target->count(), 50);
  EXPECT_EQ(status(), "选中文字后按 Ctrl + Alt + T 翻译；也可以把文字粘贴到上面，按 Ctrl+Enter。");
  EXPECT_TRUE(app->pin->isChecked());
  EXPECT_GE(root->width(), 640);
  EXPECT_GE(root->height(), 560);
  EXPECT_FALSE(app->icon_image.isNull());  // the brand image beside the program
  EXPECT_FALSE(app->download_row->isVisible());
  EXPECT_TRUE(shown_extras().empty());
  // Every control carries a name for screen readers.
  for (QWidget* w : root->findChildren<QWidget*>())
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
        qobject_cast<QTextEdit*>(w))
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
}

TEST_F(Window, UnknownPreferenceCodesShowTheDefaults) {
  std::filesystem::create_directories(tmp / "config" / "zemo");
  // Each field is judged by itself: the two unknown codes fall back to the defaults, while the
  // valid fallback and hotkey beside them are kept.
  zemo::test::write_file(tmp / "config" / "zemo" / "preferences.json",
                         R"({"source": "xx", "target": "xx", "fallback": "de", "hotkey": "alt_grave"})");
  start();
  EXPECT_EQ(s(app->source->currentText()), "自动识别");
  EXPECT_EQ(s(app->target->currentText()), "中文（简体）");
  EXPECT_EQ(s(app->fallback->currentText()), "德语");
  EXPECT_EQ(rec.hotkey_choice, "alt_grave");
  EXPECT_EQ(status(), "选中文字后按 Alt + ` 翻译；也可以把文字粘贴到上面，按 Ctrl+Enter。");
}

TEST_F(Window, GarbagePreferencesStartWithDefaultsAndAreReplacedWhole) {
  std::filesystem::create_directories(tmp / "config" / "zemo");
  auto file = tmp / "config" / "zemo" / "preferences.json";
  // The length covers all 11 bytes: two that cannot occur in UTF-8, then nine characters that are
  // not JSON. The file is thus wrong both as text and as data.
  zemo::test::write_file(file, std::string("\xff\xfe{not json", 11));
  start();
  EXPECT_EQ(app->_selected_target(), "zh");
  choose(app->target, "德语");
  auto saved = nlohmann::json::parse(zemo::test::read_file(file));
  EXPECT_EQ(saved["target"], "de");
  // One changed choice writes the full set of 15 preferences, not just the target. A preference
  // added to the client changes this number.
  EXPECT_EQ(saved.size(), 15u);
}

// A file that is there but cannot be read (on Windows, another program
// holding it; here a folder in its place) is not written over with the
// defaults that stand in for it, even once it could be.
TEST_F(Window, UnreadablePreferencesAreNeverWrittenOver) {
  auto place = tmp / "config" / "zemo" / "preferences.json";
  // Creates preferences.json itself as a folder, so the path exists but cannot be read as a file.
  std::filesystem::create_directories(place);
  start();
  EXPECT_EQ(app->_selected_target(), "zh");
  choose(app->target, "德语");
  EXPECT_EQ(status(), PREFERENCES_UNREADABLE);
  EXPECT_EQ(app->preferences["target"], "de");  // kept in memory
  EXPECT_TRUE(std::filesystem::is_directory(place));
  // From here a save could succeed. The client has to remember that its first read failed, or it
  // would now store defaults in place of settings it never saw.
  std::filesystem::remove(place);
  choose(app->target, "法语");
  EXPECT_FALSE(std::filesystem::exists(place));
  // The folder must be empty, which also catches a temporary file left by an attempted save.
  for (const auto& e : std::filesystem::directory_iterator(tmp / "config" / "zemo"))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Window, UnwritableDataDirectoryKeepsWorkingAndSaysSo) {
  // A file where the data directory's parent should be: no one, not even root, can write there.
  zemo::test::write_file(tmp / "blocker", "x");
  // Has to come before start(), so that the client looks for its data below a path that is a
  // regular file.
  Env cfg("XDG_CONFIG_HOME", (tmp / "blocker").string());
  start();
  choose(app->target, "法语");
  EXPECT_EQ(status(), "设置无法保存，请检查磁盘权限");
  EXPECT_EQ(app->preferences["target"], "fr");  // kept in memory
  EXPECT_EQ(app->_selected_target(), "fr");
}

TEST_F(Window, QueueRunsInOrderOnTheGuiThreadAndNothingAfterExit) {
  start();
  std::vector<int> order;
  // The test body and the window's event loop share this thread, so its id is what the callbacks
  // are compared with.
  std::thread::id gui = std::this_thread::get_id();
  // Atomic because the case it is there to catch is a callback running on some other thread.
  std::atomic<bool> on_gui{true};
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i)
      app->_after([&, i] {
        order.push_back(i);
        if (std::this_thread::get_id() != gui) on_gui = false;
      });
  });
  // Joined before anything else is queued, so the five callbacks are certain to stand ahead of the
  // failing one and of 99.
  worker.join();
  // A failing callback is reported and does not stop the drain.
  app->_after([] { throw std::runtime_error("坏回调"); });
  app->_after([&] { order.push_back(99); });
  // Six entries are the worker's five and the 99; the callback that throws adds none.
  ASSERT_TRUE(wait_until([&] { return order.size() == 6; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_TRUE(on_gui);
  ASSERT_TRUE(wait_until([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "zemo|坏回调");

  bool ran = false;
  app->exit();
  // Queued after exit(), so it must be dropped, not kept for a later drain.
  app->_after([&] { ran = true; });
  app->exit();  // a second exit does nothing
  QTest::qWait(150);  // five drain periods: a drain would have run it
  EXPECT_FALSE(ran);
  EXPECT_FALSE(root->isVisible());
}

TEST_F(Window, InboxShowsOnceSkipsGarbageAndStaysHiddenForBackground) {
  start([](AppOptions& o) { o.start_hidden = true; });
  EXPECT_FALSE(root->isVisible());
  auto inbox = inbox_path();
  ASSERT_EQ(inbox, tmp / "config" / "zemo" / "inbox.jsonl");

  // A background launch leaves its message but does not ask for the window. Waiting for the file
  // to vanish shows that the message was taken; without it the check for a hidden window could
  // pass before anything was read.
  post_to_running_instance(false);
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(inbox); }, 5000));
  QTest::qWait(100);
  EXPECT_FALSE(root->isVisible());

  {
    // Appended ahead of the genuine message, so the reader has to get past all three lines to
    // reach it. The first is not JSON; the other two are valid JSON but not objects.
    std::ofstream out(inbox, std::ios::app);
    out << "garbage {\n[1, 2]\n\"text\"\n";
  }
  post_to_running_instance(true);
  ASSERT_TRUE(wait_until([&] { return root->isVisible(); }, 5000));
  EXPECT_FALSE(std::filesystem::exists(inbox));
  // The client runs inside this process, so its pid is the one in the name. Neither the inbox nor
  // this per-process file may remain once the messages are handled.
  EXPECT_FALSE(std::filesystem::exists(inbox.parent_path() / ("inbox-" + std::to_string(::getpid()) + ".jsonl")));
  EXPECT_TRUE(errors.empty());
}

// _NET_WM_STATE of our window as the window manager sees it.
std::string wm_state(QWidget* w) {
  // Asks the X server through a separate process, so the answer does not depend on what Qt
  // believes. windowHandle() is null until the widget has a native window, so the window must have
  // been created first.
  auto r = zemo::test::run({"/usr/bin/xprop", "-id", std::to_string(w->windowHandle()->winId()), "_NET_WM_STATE"});
  return r.out;
}

TEST_F(Window, ShowNearThePointerRaisesAndDropsAlwaysOnTopWithoutThePin) {
  start();
  // The pin is on at the start. It is released and ABOVE is seen to go before the spy begins, or
  // the old state could pass for the brief raise this test looks for.
  app->pin->setChecked(false);
  app->_toggle_topmost();
  ASSERT_TRUE(wait_until([&] { return wm_state(root).find("ABOVE") == std::string::npos; }, 5000));
  root->hide();
  // The pointer moves by way of the X server, so the new position is awaited before the window is
  // placed by it.
  QCursor::setPos(300, 200);
  ASSERT_TRUE(wait_until([&] { return QCursor::pos() == QPoint(300, 200); }, 5000));
  // Every change of the window manager's state for our window, as it happens.
  QProcess spy;
  // Into a pipe, xprop would hold its output back in blocks; stdbuf -oL makes it deliver each line
  // as it is written.
  spy.start(QStringLiteral("/usr/bin/stdbuf"),
            {QStringLiteral("-oL"), QStringLiteral("/usr/bin/xprop"), QStringLiteral("-spy"), QStringLiteral("-id"),
             QString::number(root->windowHandle()->winId()), QStringLiteral("_NET_WM_STATE")});
  ASSERT_TRUE(spy.waitForStarted(5000));
  std::string log;
  // The first output shows that the spy is attached. Showing the window earlier could let the
  // short ABOVE phase go by unseen.
  ASSERT_TRUE(wait_until([&] { return !(log += spy.readAll().toStdString()).empty(); }, 5000));
  app->show_window(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root, 5000));
  // The pointer at 300, 200 plus 16 each way.
  ASSERT_TRUE(wait_until([&] { return root->frameGeometry().topLeft() == QPoint(316, 216); }, 5000))
      << root->frameGeometry().x() << "," << root->frameGeometry().y();
  // Above the others first, an ordinary window again about 300 ms later.
  ASSERT_TRUE(wait_until([&] {
    // readAll() returns only what is new, so the pieces are collected in log. Polling the current
    // state instead could miss an ABOVE that lasts only about 300 ms.
    log += spy.readAll().toStdString();
    auto above = log.find("ABOVE");
    if (above == std::string::npos) return false;
    auto after = log.find('\n', above);
    return after != std::string::npos && log.find("_NET_WM_STATE", after) != std::string::npos &&
           log.substr(log.rfind("_NET_WM_STATE")).find("ABOVE") == std::string::npos;
  }, 5000)) << log;
  // With -spy xprop runs until it is stopped. Waiting for its end keeps the QProcess from being
  // destroyed while its program still runs.
  spy.kill();
  spy.waitForFinished(5000);
  EXPECT_EQ(wm_state(root).find("ABOVE"), std::string::npos);
  // The keyboard focus is ours too (the window manager was asked as a pager would).
  EXPECT_TRUE(QTest::qWaitForWindowActive(root, 5000))
      << zemo::test::run({"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"}).out;
  // Near the bottom-right corner it is pushed back into the screen.
  QScreen* screen = QGuiApplication::primaryScreen();
  // QRect::right() is left + width - 1, which is why the expected values below are built from
  // left() + width() and top() + height().
  QRect a = screen->availableGeometry();
  QCursor::setPos(a.right() - 5, a.bottom() - 5);
  ASSERT_TRUE(wait_until([&] { return QCursor::pos() == QPoint(a.right() - 5, a.bottom() - 5); }, 5000));
  app->show_window(true);
  QRect f = root->frameGeometry();
  // The same margins as in the placement test, 8 at the right and 40 at the bottom: an area 1920
  // wide and a frame 640 wide give left + 1272.
  EXPECT_EQ(f.left(), a.left() + a.width() - f.width() - 8);
  EXPECT_EQ(f.top(), a.top() + a.height() - f.height() - 40);
}

TEST_F(Window, PinKeepsAlwaysOnTopAndIsSaved) {
  start();
  ASSERT_TRUE(wait_until([&] { return wm_state(root).find("ABOVE") != std::string::npos; }, 5000));
  app->show_window(false);
  // Longer than the roughly 300 ms after which an unpinned window loses ABOVE, so a drop that
  // wrongly ignores the pin would show here.
  QTest::qWait(400);
  EXPECT_NE(wm_state(root).find("ABOVE"), std::string::npos);
  click(app->pin);
  ASSERT_TRUE(wait_until([&] { return wm_state(root).find("ABOVE") == std::string::npos; }, 5000));
  EXPECT_EQ(load_preferences()["topmost"], false);
}

TEST_F(Window, CloseAndEscapeHideWithATrayAndExitWithout) {
  rec.tray_available = true;
  start();
  choose(app->target, "日语");
  // With a tray to come back from, closing only hides: the window goes, but _closed stays false
  // and the chosen target is still in the file.
  root->close();
  ASSERT_TRUE(wait_until([&] { return !root->isVisible(); }));
  EXPECT_FALSE(app->_closed);
  EXPECT_EQ(load_preferences()["target"], "ja");
  app->show_window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root, 5000));
  QTest::keyClick(root, Qt::Key_Escape);
  ASSERT_TRUE(wait_until([&] { return !root->isVisible(); }));
  EXPECT_FALSE(app->_closed);

  // The tray goes away: closing now ends the client.
  rec.tray_available = false;
  // The tray's state is asked when the window closes, not remembered from the start, so the
  // changed switch takes effect on this same client.
  app->show_window();
  root->close();
  EXPECT_TRUE(app->_closed);
  // Counted over the whole test: two hides and one real exit add up to a single stop.
  EXPECT_EQ(rec.speech_stops, 1);
}

TEST_F(Window, TrayMenuCommandsGoThroughTheQueue) {
  rec.tray_available = true;
  start([](AppOptions& o) { o.start_hidden = true; });
  auto& cb = tray_callbacks();
  ASSERT_TRUE(cb.show && cb.quit_app && cb.clipboard && cb.settings && cb.auto_selection);
  EXPECT_EQ(cb.hotkey_label(), "Ctrl + Alt + T");
  EXPECT_FALSE(cb.auto_selection_checked());
  // Called from the tray's thread, they only queue work.
  std::thread([&] { cb.show(); }).join();
  // The calling thread has already ended; the window appears only once the wait lets this thread's
  // event loop drain the queue.
  ASSERT_TRUE(wait_until([&] { return root->isVisible(); }));
  std::thread([&] { cb.settings(); }).join();
  ASSERT_TRUE(wait_until([&] { return app->settings_window && app->settings_window->isVisible(); }));
  // The spaces and the soft hyphen (U+00AD) must be gone when the text reaches the input box.
  QGuiApplication::clipboard()->setText(QStringLiteral("  bonjour \u00ad "));
  std::thread([&] { cb.clipboard(); }).join();
  ASSERT_TRUE(wait_until([&] { return s(app->input->toPlainText()) == "bonjour"; }, 5000))
      << s(app->input->toPlainText()) << " / " << status() << " / " << s(QGuiApplication::clipboard()->text());
  // No watcher in this build of the window: switching on reports why, in the status line.
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  // Sent only after the clipboard's translation is over, since its own status messages could
  // replace the one awaited here.
  std::thread([&] { cb.auto_selection(); }).join();
  ASSERT_TRUE(wait_until([&] { return status() == "无法开启划词自动翻译。"; }));
  EXPECT_FALSE(cb.auto_selection_checked());
  std::thread([&] { cb.quit_app(); }).join();
  ASSERT_TRUE(wait_until([&] { return app->_closed.load(); }));
}

TEST_F(Window, ClipboardWithoutTextSaysSo) {
  start();
  // setMimeData() hands this object to the clipboard, which deletes it, so the test must not.
  auto* mime = new QMimeData;
  QImage img(4, 4, QImage::Format_RGB32);
  img.fill(Qt::red);
  mime->setImageData(img);
  QGuiApplication::clipboard()->setMimeData(mime);
  app->translate_clipboard();
  EXPECT_EQ(status(), "剪贴板里没有文字。");
  EXPECT_TRUE(root->isVisible());
}

TEST_F(Window, EditsRaiseTheGenerationProgrammaticReplacementsDoNot) {
  start();
  // Only differences from this value are checked, as building the window may already have raised
  // the counter.
  long g = app->_generation;
  app->input->setFocus();
  type("a");
  EXPECT_EQ(app->_generation, g + 1);
  // Two keystrokes are two edits, so the count goes from g + 1 to g + 3.
  type("bc");
  EXPECT_EQ(app->_generation, g + 3);
  app->_replace_input("replaced");
  EXPECT_EQ(app->_generation, g + 3);
  // With the cursor at the start, Backspace would have nothing to delete and the counter would not
  // move.
  app->input->moveCursor(QTextCursor::End);
  QTest::keyClick(app->input, Qt::Key_Backspace);  // any edit counts, deletions too
  EXPECT_EQ(app->_generation, g + 4);
  EXPECT_EQ(s(app->input->toPlainText()), "replace");
  choose(app->fallback, "德语");
  EXPECT_EQ(app->_generation, g + 5);
  EXPECT_EQ(load_preferences()["fallback"], "de");
}

TEST_F(Window, SwapMovesLanguagesAndTexts) {
  start();
  // Before any result, "auto" resolves to the fallback.
  app->_swap();
  // Nothing has been detected yet, so the old source "auto" cannot become a target; the fallback,
  // English, takes its place.
  EXPECT_EQ(s(app->source->currentText()), "中文（简体）");
  EXPECT_EQ(s(app->target->currentText()), "英语");
  EXPECT_EQ(s(app->input->toPlainText()), "");
  EXPECT_EQ(output(), "");

  // After an automatic English result into Chinese.
  choose(app->source, "自动识别");
  choose(app->target, "中文（简体）");
  app->_replace_input("hello");
  // Set by hand in place of a real translation, so that the swap has a detected language to put
  // where "auto" stood.
  app->detected_source = "en";
  DisplayState st;
  st.text = "hello";
  st.translation = "你好";
  st.source = "en";
  st.target = "zh";
  app->_render(st);
  // Read after the preparations, because the language choices above raise the counter too.
  long g = app->_generation;
  app->_swap();
  EXPECT_EQ(app->_generation, g + 1);
  EXPECT_EQ(s(app->source->currentText()), "中文（简体）");
  EXPECT_EQ(s(app->target->currentText()), "英语");
  EXPECT_EQ(s(app->input->toPlainText()), "你好");
  // The two texts trade places, so the old input stands as the translation, and the languages of
  // the current result turn round with them.
  EXPECT_EQ(app->current.translation, "hello");
  EXPECT_EQ(app->current.source, "zh");
  EXPECT_EQ(app->current.target, "en");
  EXPECT_EQ(app->output_language, "en");
  EXPECT_EQ(load_preferences()["source"], "zh");

  // Nothing changes while busy.
  app->_busy = true;
  // Had this swap gone through, the source would now be English.
  app->_swap();
  EXPECT_EQ(s(app->source->currentText()), "中文（简体）");
  app->_busy = false;
}

TEST_F(Window, CopyTakesThePinyinOrTheTranslation) {
  start();
  // Recognizable values in the clipboard and the status line, so that a copy of nothing can be
  // told from one that stores an empty text or reports success.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  app->status->setText(QStringLiteral("unchanged"));
  app->_copy_result();  // empty output
  EXPECT_EQ(status(), "unchanged");
  EXPECT_EQ(s(QGuiApplication::clipboard()->text()), "before");

  DisplayState st;
  st.text = "行";
  // This result has a reading and no translation, so the copy must yield the pinyin and not the
  // character itself.
  st.reading = make("行");
  st.source = "zh";
  st.target = "zh";
  app->_render(st);
  app->_copy_result();
  EXPECT_EQ(s(QGuiApplication::clipboard()->text()), app->current.reading->pinyin());
  EXPECT_EQ(status(), "已复制");

  // Clears the reading as well, leaving the translation as the only thing to copy.
  st = {};
  st.text = "hello";
  st.translation = "bonjour";
  app->_render(st);
  app->_copy_result();
  EXPECT_EQ(s(QGuiApplication::clipboard()->text()), "bonjour");
}

TEST_F(Window, HotkeySwitchKeepsThePreviousOneWhenTheNewFails) {
  start();
  rec.hotkey_error_for = "alt_grave";
  // The return value is empty on success and holds the message for the reader on failure.
  auto err = app->apply_hotkey("alt_grave");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "快捷键 Alt + ` 已被其他程序占用，请在设置里换一个。");
  EXPECT_EQ(app->preferences["hotkey"], "ctrl_alt_t");
  EXPECT_EQ(rec.hotkey_choice, "ctrl_alt_t");  // registered again
  // The failed switch leaves the welcome line alone, so it still names the combination that works.
  EXPECT_EQ(status(), "选中文字后按 Ctrl + Alt + T 翻译；也可以把文字粘贴到上面，按 Ctrl+Enter。");

  // The same choice is tried again with the obstacle gone, which shows that the earlier failure
  // left nothing behind that blocks it.
  rec.hotkey_error_for.reset();
  EXPECT_FALSE(app->apply_hotkey("alt_grave"));
  EXPECT_EQ(app->preferences["hotkey"], "alt_grave");
  EXPECT_EQ(load_preferences()["hotkey"], "alt_grave");
  EXPECT_EQ(status(), "选中文字后按 Alt + ` 翻译；也可以把文字粘贴到上面，按 Ctrl+Enter。");
}

TEST_F(Window, HotkeyErrorAtStartReplacesTheWelcome) {
  // Set before start(), because the saved hotkey is registered while the client starts.
  rec.hotkey_error_for = "ctrl_alt_t";
  start();
  EXPECT_EQ(status(), "快捷键 Ctrl + Alt + T 已被其他程序占用，请在设置里换一个。");
}

TEST_F(Window, SettingsOpenOnTheAskedTabAndAreKept) {
  start();
  click(app->settings_button);
  ASSERT_TRUE(wait_until([&] { return app->settings_window && app->settings_window->isVisible(); }));
  // Kept to compare identity: closing must only hide the window, and opening it on another tab
  // must bring back this object, not a second one.
  QWidget* first = app->settings_window;
  app->settings_window->close();
  EXPECT_FALSE(app->settings_window->isVisible());
  app->open_settings("词典");
  EXPECT_EQ(app->settings_window.data(), first);
  EXPECT_TRUE(first->isVisible());
}

// The icons the window manager got for a window: (width, height) of each
// image in its _NET_WM_ICON, read from outside as a window manager would.
std::vector<std::pair<long, long>> wm_icons(QWidget* w) {
  QProcess xprop;
  // As numbers, not as xprop's pictures of the icons.
  xprop.start(QStringLiteral("xprop"),
              {QStringLiteral("-id"), QString::number(w->windowHandle()->winId()), QStringLiteral("-notype"),
               QStringLiteral("-f"), QStringLiteral("_NET_WM_ICON"), QStringLiteral("32c"), QStringLiteral(" = $0+"),
               QStringLiteral("_NET_WM_ICON")});
  // An empty list stands for every failure: xprop not ending in time, no "=" because the property
  // is not set, or malformed data. It can never equal the sizes a test expects.
  if (!xprop.waitForFinished(10000)) return {};
  QString out = QString::fromUtf8(xprop.readAllStandardOutput());
  int eq = out.indexOf(QLatin1Char('='));
  if (eq < 0) return {};
  std::vector<long> v;
  for (const QString& n : out.mid(eq + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) v.push_back(n.trimmed().toLong());
  std::vector<std::pair<long, long>> sizes;
  // Each image is its width, its height and then width * height pixels, with the next image
  // straight after. A 16 x 16 icon takes 2 + 256 = 258 numbers, so the second image starts at
  // index 258.
  for (std::size_t i = 0; i + 2 <= v.size();) {
    long width = v[i], height = v[i + 1];
    // Checked before i moves on, so a zero size or a pixel count beyond the end of the data stops
    // the walk.
    if (width <= 0 || height <= 0 || i + 2 + width * height > v.size()) return {};  // not a well-formed list
    sizes.emplace_back(width, height);
    i += 2 + width * height;
  }
  return sizes;
}

TEST_F(Window, TheWindowManagerGetsTheIconOfBothWindows) {
  start();
  ASSERT_FALSE(app->icon_image.isNull());
  using Sizes = std::vector<std::pair<long, long>>;
  // The comparison is exact: these six sizes, in this order, with none added.
  Sizes want = {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}};
  // Set before the window was mapped: there as soon as it is.
  EXPECT_EQ(wm_icons(root), want);
  app->open_settings("关于");
  // The settings window needs its native window before xprop can be given an id for it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app->settings_window, 5000));
  EXPECT_EQ(wm_icons(app->settings_window), want);
}

TEST_F(Window, TheExtrasRowTakesNoRoomWithoutButtons) {
  start();
  // The output box's frame, and the window's bottom edge, in window coordinates.
  auto output_bottom = [&] { return app->output->mapTo(root, QPoint(0, app->output->height())).y(); };
  auto settled = [&](const std::function<bool()>& pred) {
    return wait_until([&] {
      // Showing or hiding widgets only posts a request for a new layout. Delivering it on each
      // poll means the positions are measured after the layout has caught up.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      return pred();
    }, 5000);
  };
  // Without extras, the output box ends 6 pixels above the window's bottom edge.
  EXPECT_TRUE(settled([&] { return output_bottom() == root->height() - 6; }))
      << output_bottom() << " of " << root->height();
  EXPECT_FALSE(app->extras->isVisible());

  DisplayState st;
  st.text = "rizz";
  st.translation = "魅力";
  st.source = "en";
  app->_render(st);
  ASSERT_FALSE(shown_extras().empty());
  QPushButton* b = app->extra_button("context");
  // With the row shown, the button is the lowest element and ends 8 pixels above the edge; the
  // output box has moved up to make room.
  EXPECT_TRUE(settled([&] { return b->mapTo(root, QPoint(0, b->height())).y() == root->height() - 8; }))
      << b->mapTo(root, QPoint(0, b->height())).y() << " of " << root->height();
  // The gap between the box and the row is the same 6 pixels that otherwise lie between the box
  // and the window's edge.
  EXPECT_EQ(output_bottom() + 6, app->extras->y());

  app->_render({});
  EXPECT_TRUE(shown_extras().empty());
  // Going back matters as much as the first state: an emptied row that kept its height would leave
  // the box too short.
  EXPECT_TRUE(settled([&] { return output_bottom() == root->height() - 6; }))
      << output_bottom() << " of " << root->height();
}

}  // namespace
}  // namespace zemo::desktop::test
