// The selection gesture watcher on a private X desktop: real pointer input
// through XTEST, real windows activated by a real window manager.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "desktop/platform/watcher.h"
#include "helpers.h"
#include "support.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::sh;
using Clock = std::chrono::steady_clock;

struct Window_ {
  std::unique_ptr<Background> program;
  unsigned long id = 0;
};

// A window of its own placed at (x, y), 400 × 120, and active.
Window_ open_window(const std::string& title, int x = 200, int y = 200) {
  Window_ w;
  w.program = std::make_unique<Background>(std::vector<std::string>{test::self_exe(), "--test-target", title}, true);
  EXPECT_TRUE(w.program->read_line());
  w.id = test::find_window(title);
  EXPECT_NE(w.id, 0u);
  sh("xdotool windowmove --sync " + std::to_string(w.id) + " " + std::to_string(x) + " " + std::to_string(y) +
     " windowactivate --sync " + std::to_string(w.id));
  return w;
}

// A drag well inside the test windows (they sit at 200,200 and are 400 wide).
// The watcher asks where the pointer is when it sees the press, so the drag
// pauses after it as a hand does (xdotool alone moves on within a millisecond).
void drag(int x, int y) {
  sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1 sleep 0.3 mousemove " +
     std::to_string(x + 40) + " " + std::to_string(y) + " mouseup 1");
}

TEST(WatcherX11, DragsAndDoubleClicksElsewhereAreReportedLater) {
  auto other = open_window("zemo-other");
  std::atomic<int> gestures{0};
  std::atomic<Clock::rep> last{0};
  SelectionWatcher w(
      [&] {
        last = Clock::now().time_since_epoch().count();
        ++gestures;
      },
      [] { return NativeWindow{0}; });
  ASSERT_TRUE(w.start()) << w.error().value_or("");
  EXPECT_TRUE(w.running());

  drag(250, 240);
  auto released = Clock::now();
  ASSERT_TRUE(test::wait_until([&] { return gestures == 1; }));
  // Reported after about 150 ms, not at once (the command returns a little
  // after the release itself).
  EXPECT_GE(Clock::time_point(Clock::duration(last.load())) - released, 100ms);

  // A double-click somewhere else: the first click is not a gesture, the second is.
  sh("xdotool mousemove 450 260 click --repeat 2 --delay 80 1");
  ASSERT_TRUE(test::wait_until([&] { return gestures == 2; }));
  // A single click elsewhere is nothing; the drag after it is the next one.
  sh("xdotool mousemove 300 300 click 1");
  drag(420, 220);
  ASSERT_TRUE(test::wait_until([&] { return gestures >= 3; }));
  EXPECT_TRUE(test::wait_until([&] { return gestures == 3; }, 300ms));
  EXPECT_EQ(gestures, 3);
  w.stop();
  EXPECT_FALSE(w.running());
}

TEST(WatcherX11, GesturesInOurOwnWindowAreIgnored) {
  auto own = open_window("zemo-own", 100, 100);
  auto other = open_window("zemo-other", 100, 400);
  std::atomic<int> gestures{0};
  SelectionWatcher w([&] { ++gestures; }, [&] { return static_cast<NativeWindow>(own.id); });
  ASSERT_TRUE(w.start());
  sh("xdotool windowactivate --sync " + std::to_string(own.id));
  drag(150, 150);
  sh("xdotool mousemove 350 160 click --repeat 2 --delay 80 1");
  // In the other program, a click makes it active and the drag there counts.
  sh("xdotool mousemove 300 450 click 1");
  drag(150, 450);
  // Only the drag made while the other program was active counts.
  ASSERT_TRUE(test::wait_until([&] { return gestures >= 1; }));
  EXPECT_TRUE(test::wait_until([&] { return gestures == 1; }, 300ms));
  EXPECT_EQ(gestures, 1);
}

TEST(WatcherX11, StartTwiceStopAndStartAgain) {
  std::atomic<int> gestures{0};
  SelectionWatcher w([&] { ++gestures; });
  EXPECT_TRUE(w.start());
  EXPECT_TRUE(w.start());
  w.stop();
  EXPECT_FALSE(w.running());
  drag(250, 240);
  w.stop();
  EXPECT_TRUE(w.start());
  drag(250, 240);
  ASSERT_TRUE(test::wait_until([&] { return gestures >= 1; }));
  // The drag made while stopped was not seen.
  EXPECT_TRUE(test::wait_until([&] { return gestures == 1; }, 300ms));
  EXPECT_EQ(gestures, 1);
}

TEST(WatcherX11, DesktopDoubleClickTimeIsUsed) {
  auto other = open_window("zemo-other");
  // Two clicks 700 ms apart: a double-click only where the desktop says so.
  auto slow_double_click = [] { sh("xdotool mousemove 450 260 click --repeat 2 --delay 700 1"); };
  std::atomic<int> gestures{0};
  {
    SelectionWatcher w([&] { ++gestures; });
    ASSERT_TRUE(w.start());
    slow_double_click();
    drag(250, 240);
    ASSERT_TRUE(test::wait_until([&] { return gestures >= 1; }));
    EXPECT_TRUE(test::wait_until([&] { return gestures == 1; }, 300ms));
    EXPECT_EQ(gestures, 1);
  }
  test::TempDir dir;
  test::write_file(dir / "xsettingsd.conf", "Net/DoubleClickTime 1500\n");
  Background settings({"xsettingsd", "-c", (dir / "xsettingsd.conf").string()});
  ASSERT_TRUE(test::wait_until([] { return sh(test::self_exe() + " --test-owner _XSETTINGS_S0") != "0"; }));
  gestures = 0;
  SelectionWatcher w([&] { ++gestures; });
  ASSERT_TRUE(w.start());
  slow_double_click();
  drag(250, 240);
  ASSERT_TRUE(test::wait_until([&] { return gestures >= 2; }));
  EXPECT_TRUE(test::wait_until([&] { return gestures == 2; }, 300ms));
  EXPECT_EQ(gestures, 2);
}

TEST(WatcherX11, NoX11DisplayIsAClearRefusal) {
  std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  SelectionWatcher w([] {});
  EXPECT_FALSE(w.start());
  EXPECT_NE(w.error().value_or("").find("没有 X11 显示"), std::string::npos);
  setenv("DISPLAY", display.c_str(), 1);
  // A later start that works clears the error.
  EXPECT_TRUE(w.start());
  EXPECT_EQ(w.error(), std::nullopt);
}

}  // namespace
}  // namespace zemo::desktop
