// The single instance and the work area of the monitor under a point.
#include <gtest/gtest.h>

#include "desktop/platform/instance.h"
#include "support.h"

namespace zemo::wintest {

TEST(Instance, ASecondAcquireGivesNothingUntilTheFirstLetsGo) {
  TempDir dir;
  auto first = desktop::acquire_single_instance(dir.path());
  ASSERT_NE(first, nullptr);
  // A thread may wait again on a mutex it already owns, so a wait alone would not turn down this
  // second call from the same thread.
  EXPECT_EQ(desktop::acquire_single_instance(dir.path()), nullptr);
  // Another process sees the same mutex.
  HANDLE other = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\ZemoOfflineDesktop");
  EXPECT_NE(other, nullptr);
  // A named mutex lives until its last handle closes. Left open, this one would keep the name in
  // existence past the reset below and could spoil the last acquire.
  if (other) ::CloseHandle(other);
  first.reset();
  auto again = desktop::acquire_single_instance(dir.path());
  EXPECT_NE(again, nullptr);
}

TEST(WorkArea, OfThePointsMonitorAsTheSystemGivesIt) {
  RECT primary{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &primary, 0));
  // An empty rectangle gives nothing to compare with, so the test is skipped rather than failed.
  if (primary.right <= primary.left || primary.bottom <= primary.top)
    GTEST_SKIP() << "this display reports an empty work area (" << primary.left << "," << primary.top << ","
                 << primary.right << "," << primary.bottom << ")";
  int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  // The middle of the screen, its top left corner and a point far off it: 1920 by 1080 gives (960,
  // 540), (0, 0) and (-5000, 90000).
  for (auto [x, y] : {std::pair{w / 2, h / 2}, std::pair{0, 0}, std::pair{-5000, 90000}}) {
    auto area = desktop::work_area(x, y);
    ASSERT_TRUE(area) << x << "," << y;
    // One monitor here: the nearest one for any point is the primary.
    EXPECT_EQ(area->left, primary.left);
    EXPECT_EQ(area->top, primary.top);
    EXPECT_EQ(area->right, primary.right);
    EXPECT_EQ(area->bottom, primary.bottom);
    // The primary monitor starts at (0, 0), so its work area must lie within the screen's width
    // and height; a taskbar can only make it smaller.
    EXPECT_GE(area->left, 0);
    EXPECT_LE(area->right, w);
    EXPECT_LE(area->bottom, h);
  }
}

TEST(Instance, ForegroundAndAlwaysOnTop) {
  desktop::enable_dpi_awareness();  // must not fail where shcore is missing
  // Zero stands for no window, and both calls must report failure for it.
  EXPECT_FALSE(desktop::force_foreground(0));
  EXPECT_FALSE(desktop::set_always_on_top(0, true));
  OwnWindow win;
  ASSERT_NE(win.hwnd(), nullptr);
  EXPECT_TRUE(desktop::force_foreground(reinterpret_cast<std::uintptr_t>(win.hwnd())));
  EXPECT_TRUE(wait_until([&] { return ::GetForegroundWindow() == win.hwnd(); }));
  EXPECT_TRUE(desktop::set_always_on_top(reinterpret_cast<std::uintptr_t>(win.hwnd()), true));
  // The style bit is read back from the window itself, so a call that merely returned true would
  // not pass.
  EXPECT_TRUE(wait_until([&] { return (::GetWindowLongW(win.hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }));
  EXPECT_TRUE(desktop::set_always_on_top(reinterpret_cast<std::uintptr_t>(win.hwnd()), false));
  // Switching it off must clear the same bit, not just succeed.
  EXPECT_TRUE(wait_until([&] { return (::GetWindowLongW(win.hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }));
}

}  // namespace zemo::wintest
