// The low-level mouse hook of "translate after selecting": drags and
// double-clicks made with injected input are reported, single clicks and
// gestures over the client's own window are not.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/platform/watcher.h"
#include "support.h"

namespace zemo::wintest {

namespace {

void click(int x, int y) {
  mouse_move(x, y);
  mouse_button(true);
  mouse_button(false);
}

void drag(int x, int y, int dx) {
  mouse_move(x, y);
  mouse_button(true);
  mouse_move(x + dx / 2, y);
  mouse_move(x + dx, y);
  mouse_button(false);
}

}  // namespace

// Reports arrive 150 ms after their release and in order, so after a gesture
// that must count, the count says whether anything before it counted too.
TEST(Watcher, DragsAndDoubleClicksCountSingleClicksAndOwnWindowDoNot) {
  std::atomic<int> gestures{0};
  std::atomic<desktop::NativeWindow> own{0};
  desktop::SelectionWatcher watcher([&] { gestures.fetch_add(1); }, [&] { return own.load(); });
  ASSERT_TRUE(watcher.start()) << watcher.error().value_or("");
  EXPECT_TRUE(watcher.running());
  EXPECT_FALSE(watcher.error());

  click(700, 500);
  drag(700, 650, 60);
  ASSERT_TRUE(wait_until([&] { return gestures.load() >= 1; })) << "a drag was not reported";
  EXPECT_EQ(gestures.load(), 1) << "a single click was reported";

  // A move shorter than the drag distance is a click.
  drag(200, 200, desktop::DRAG_PIXELS - 2);
  click(900, 400);
  click(900, 400);
  ASSERT_TRUE(wait_until([&] { return gestures.load() >= 2; })) << "a double-click was not reported";
  EXPECT_EQ(gestures.load(), 2) << "a short move was reported";

  // Over the client's own window nothing counts.
  OwnWindow win;
  ASSERT_NE(win.hwnd(), nullptr);
  own = reinterpret_cast<desktop::NativeWindow>(win.hwnd());
  ::SetForegroundWindow(win.hwnd());
  ASSERT_TRUE(wait_until([&] { return ::GetForegroundWindow() == win.hwnd(); }));
  drag(320, 350, 80);
  own = 1;  // any other window
  drag(320, 450, 80);
  ASSERT_TRUE(wait_until([&] { return gestures.load() >= 3; }));
  EXPECT_EQ(gestures.load(), 3) << "a drag over the client's own window was reported";
}

TEST(Watcher, StopsAndStartsAgain) {
  std::atomic<int> gestures{0};
  desktop::SelectionWatcher watcher([&] { gestures.fetch_add(1); });
  ASSERT_TRUE(watcher.start());
  watcher.stop();
  EXPECT_FALSE(watcher.running());
  ASSERT_TRUE(watcher.start()) << watcher.error().value_or("");
  EXPECT_TRUE(watcher.running());
  drag(500, 300, 50);
  EXPECT_TRUE(wait_until([&] { return gestures.load() == 1; }));
  watcher.stop();
  EXPECT_FALSE(watcher.running());
}

}  // namespace zemo::wintest
