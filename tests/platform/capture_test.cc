// The PRIMARY selection read in a child of our own program, on a private
// desktop with real programs owning the selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/utf8.h"
#include "desktop/platform/selection.h"
#include "helpers.h"
#include "support.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::sh;
using Clock = std::chrono::steady_clock;

// Owns PRIMARY with the file's bytes as the given target, as a program would.
Background own_primary(const std::string& file, const std::string& target = "UTF8_STRING") {
  sh(test::self_exe() + " --test-clear PRIMARY");
  Background owner({"xclip", "-quiet", "-selection", "primary", "-t", target, "-i", file});
  EXPECT_TRUE(test::wait_until([&] { return !sh("xclip -o -selection primary -t TARGETS 2>/dev/null").empty(); }));
  return owner;
}

TEST(PrimaryCapture, TextSelectedInXtermByADrag) {
  Background term({"xterm", "-geometry", "80x8+60+60", "-T", "capture-term", "-e", "bash", "-c",
                   "echo 'The book is on the table.'; sleep 600"});
  unsigned long w = test::find_window("capture-term");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(test::select_first_line(w, "The book is on the table."));
  EXPECT_EQ(capture_ui_automation(), "The book is on the table.");
  // The next capture's child waits; the one that answered has gone.
  auto children = test::live_children();
  EXPECT_EQ(children.size(), 2u);
  EXPECT_EQ(capture_ui_automation(), "The book is on the table.");
  EXPECT_NE(test::live_children(), children);
  release_capture_child();
  // Only the terminal is ours then.
  EXPECT_EQ(test::live_children(), std::vector<pid_t>{term.pid()});
}

TEST(PrimaryCapture, HugeInvalidAndLatinSelections) {
  test::TempDir dir;
  // Over 6,000 code points of three-byte characters, with spaces around.
  std::string han = "  ";
  for (int i = 0; i < 7000; ++i) han += "\xE5\xAD\x97";  // 字
  test::write_file(dir / "huge", han);
  {
    auto owner = own_primary((dir / "huge").string());
    std::string got = capture_ui_automation();
    // Cut to 6,000 first, then trimmed: the two leading spaces go.
    EXPECT_EQ(utf8::length(got), CAPTURE_MAX_CHARS - 2);
    EXPECT_EQ(got.substr(0, 3), "\xE5\xAD\x97");
  }
  test::write_file(dir / "bad", "caf\xff\xfe time");
  {
    auto owner = own_primary((dir / "bad").string());
    EXPECT_EQ(capture_ui_automation(), "caf\xEF\xBF\xBD\xEF\xBF\xBD time");
  }
  // A program that offers Latin-1 STRING only.
  test::write_file(dir / "latin", "caf\xe9");
  {
    auto owner = own_primary((dir / "latin").string(), "STRING");
    EXPECT_EQ(capture_ui_automation(), "caf\xC3\xA9");
  }
}

TEST(PrimaryCapture, AWaitingChildThatWentIsReplacedWithinTheCall) {
  test::TempDir dir;
  test::write_file(dir / "text", "Where is the station?");
  auto owner = own_primary((dir / "text").string());
  // Started on a thread that ends: the waiting child goes with it.
  std::thread([] { prepare_capture_child(); }).join();
  EXPECT_EQ(capture_ui_automation(), "Where is the station?");
}

TEST(PrimaryCapture, NoOwnerGivesNothing) {
  sh(test::self_exe() + " --test-clear PRIMARY");
  EXPECT_EQ(capture_ui_automation(), "");
}

TEST(PrimaryCapture, OwnerThatNeverAnswersIsCutOffAtTheTimeOut) {
  Background mute({test::self_exe(), "--test-mute-owner"}, true);
  ASSERT_EQ(mute.read_line(), "ready");
  auto start = Clock::now();
  EXPECT_EQ(capture_ui_automation(0.5), "");
  auto took = Clock::now() - start;
  EXPECT_GE(took, 450ms);
  // The time-out, the child's 0.3 s end and slack for a loaded machine.
  EXPECT_LT(took, 3s);
  release_capture_child();
  EXPECT_EQ(test::live_children(), std::vector<pid_t>{mute.pid()});
}

TEST(PrimaryCapture, WithoutADisplayNoChildIsStarted) {
  release_capture_child();
  std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(capture_ui_automation(), "");
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(test::live_children().empty());
}

}  // namespace
}  // namespace zemo::desktop
