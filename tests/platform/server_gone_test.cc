// An X server that goes away while the integrations are connected to it:
// they stop and say so; the program goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "desktop/platform/clipboard_copy.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/watcher.h"
#include "helpers.h"
#include "support.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using test::Background;

TEST(XServerGone, IntegrationsStopAndTheProgramLivesOn) {
  test::TempDir dir;
  // An X server of our own, so that this test can end it.
  std::string fd_file = (dir / "display").string();
  Background xvfb({"/bin/sh", "-c", "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>" + fd_file});
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(fd_file) && std::filesystem::file_size(fd_file) > 0; }, 20s));
  std::string display = ":" + test::sh("head -n1 " + fd_file);
  const char* was = std::getenv("DISPLAY");
  std::string old = was ? was : "";
  setenv("DISPLAY", display.c_str(), 1);

  GlobalHotkey hotkey([] {});
  ASSERT_TRUE(hotkey.start()) << hotkey.error().value_or("");
  SelectionWatcher watcher([] {});
  ASSERT_TRUE(watcher.start()) << watcher.error().value_or("");

  xvfb.stop();
  EXPECT_TRUE(test::wait_until([&] { return !watcher.running(); }));
  EXPECT_TRUE(test::wait_until([&] { return hotkey.error().has_value(); }));
  EXPECT_NE(hotkey.error().value_or("").find("已断开"), std::string::npos);
  EXPECT_NE(watcher.error().value_or("").find("已断开"), std::string::npos);
  // Nothing to read from a server that is not there, and no waiting for it.
  EXPECT_EQ(capture_ui_automation(), "");
  EXPECT_EQ(copy_selection_with_clipboard_protection(1), "");
  hotkey.stop();
  watcher.stop();
  if (old.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", old.c_str(), 1);
}

}  // namespace
}  // namespace zemo::desktop
