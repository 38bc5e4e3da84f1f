// Reading the selection through UI Automation, in a child of our own.
#include <gtest/gtest.h>

#include "desktop/platform/selection.h"
#include "support.h"

namespace zemo::wintest {

TEST(Selection, TheCaptureChildAnswersWithinItsBound) {
  // Whatever UI Automation can see, the capture comes back in time and
  // leaves no child behind.
  auto start = std::chrono::steady_clock::now();
  std::string got = desktop::capture_ui_automation(1.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(desktop::capture_ui_automation(0), "");
  EXPECT_EQ(desktop::maybe_run_platform_child(1, nullptr), std::nullopt);
}

TEST(Selection, TheSelectedTextOfAnotherProgram) {
  if (auto why = desktop::selection_source_unavailable())
    GTEST_SKIP() << "UI Automation is not available here: " << *why
                 << (wine_version().empty() ? "" : " (Wine " + wine_version() + ")");
  Helper source("copy-source", {"Selected through automation"});
  auto ready = source.read_line(30s);
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(ready->substr(6))));
  ASSERT_TRUE(wait_until([&] { return ::GetForegroundWindow() == window; }));
  std::string got = desktop::capture_ui_automation(3.0);
  if (got.empty() && !wine_version().empty())
    GTEST_SKIP() << "Wine " << wine_version()
                 << "'s UI Automation gives no text pattern for an edit control's selection";
  EXPECT_EQ(got, "Selected through automation");
}

}  // namespace zemo::wintest
