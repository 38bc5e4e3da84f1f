// The clipboard-protected copy on a private X desktop: real programs own the
// clipboard (xclip), real programs answer Ctrl+C (xterm, a test window).
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/platform/clipboard_copy.h"
#include "helpers.h"
#include "support.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::sh;

std::string clipboard() { return sh("xclip -o -selection clipboard 2>/dev/null"); }
std::string clipboard_targets() { return sh("xclip -o -selection clipboard -t TARGETS 2>/dev/null"); }
bool clipboard_has_owner() {
  int status = 0;
  sh("xclip -o -selection clipboard -t TARGETS >/dev/null 2>&1", &status);
  return status == 0;
}

class CopyX11 : public testing::Test {
 protected:
  void SetUp() override {
    // A live window of "our" program, as the client hands in its own.
    own_ = std::make_unique<Background>(std::vector<std::string>{test::self_exe(), "--test-target", "zemo-own"}, true);
    ASSERT_TRUE(own_->read_line());
    own_window_ = test::find_window("zemo-own");
    ASSERT_NE(own_window_, 0u);
    sh(test::self_exe() + " --test-clear CLIPBOARD");
  }
  void TearDown() override { sh(test::self_exe() + " --test-clear CLIPBOARD"); }

  // A clipboard held by another program.
  Background own_clipboard(const std::string& text, const std::string& target = "UTF8_STRING") {
    test::write_file(dir_ / "clip", text);
    Background owner({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", (dir_ / "clip").string()});
    EXPECT_TRUE(test::wait_until([&] { return clipboard_targets().find(target) != std::string::npos; }));
    return owner;
  }
  // A focused window whose Ctrl+C runs `command`; reports each Ctrl+C.
  std::unique_ptr<Background> target(const std::string& command) {
    auto t = std::make_unique<Background>(
        std::vector<std::string>{test::self_exe(), "--test-target", "zemo-target", command}, true);
    EXPECT_TRUE(t->read_line());
    unsigned long w = test::find_window("zemo-target");
    sh("xdotool windowactivate --sync " + std::to_string(w));
    return t;
  }

  test::TempDir dir_;
  std::unique_ptr<Background> own_;
  unsigned long own_window_ = 0;
};

TEST_F(CopyX11, SelectionInXtermAndTheEarlierTextComesBack) {
  auto owner = own_clipboard("keep me");
  Background term({"xterm", "-geometry", "80x8+60+60", "-T", "copy-term", "-xrm",
                   "XTerm*VT100.translations: #override Ctrl<Key>c: copy-selection(CLIPBOARD)", "-e", "bash", "-c",
                   "echo '  Where is the station?  '; sleep 600"});
  unsigned long w = test::find_window("copy-term");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(test::select_first_line(w, "Where is the station?"));
  // Trimmed, and the clipboard holds "keep me" again, as text.
  EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "Where is the station?");
  EXPECT_EQ(clipboard(), "keep me");
  EXPECT_NE(clipboard_targets().find("UTF8_STRING"), std::string::npos);
  // The program that serves the restored text ends when another takes the clipboard.
  auto before = test::live_children();
  sh("printf 'newer' | xclip -selection clipboard >/dev/null 2>&1");
  EXPECT_TRUE(test::wait_until([&] { return test::live_children().size() < before.size(); }));
  EXPECT_EQ(clipboard(), "newer");
}

TEST_F(CopyX11, EmptyClipboardIsLeftEmpty) {
  auto t = target("printf ' copied words \\n' | xclip -quiet -selection clipboard >/dev/null 2>&1");
  ASSERT_FALSE(clipboard_has_owner());
  EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "copied words");
  EXPECT_EQ(t->read_line(), "copy");
  EXPECT_TRUE(test::wait_until([] { return !clipboard_has_owner(); }));
}

TEST_F(CopyX11, ImageOnTheClipboardIsNeverTouched) {
  test::write_file(dir_ / "png", std::string("\x89PNG\r\n\x1a\n", 8) + "not really");
  Background image({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", (dir_ / "png").string()});
  ASSERT_TRUE(test::wait_until([] { return clipboard_targets().find("image/png") != std::string::npos; }));
  auto t = target("");
  EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "");
  // No Ctrl+C was sent: the first one the window sees is ours, sent now.
  sh("xdotool key ctrl+c");
  EXPECT_EQ(t->read_line(), "copy");
  EXPECT_EQ(t->read_line(200ms), std::nullopt);
  EXPECT_NE(clipboard_targets().find("image/png"), std::string::npos);
}

TEST_F(CopyX11, ProgramThatCopiesAnImageOrNothing) {
  auto owner = own_clipboard("keep me");
  test::write_file(dir_ / "png", std::string("\x89PNG\r\n\x1a\n", 8));
  {
    auto t = target("xclip -quiet -selection clipboard -t image/png -i " + (dir_ / "png").string() + " >/dev/null 2>&1");
    EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "");
    EXPECT_EQ(t->read_line(), "copy");
    EXPECT_TRUE(test::wait_until([] { return clipboard() == "keep me"; }));
  }
  {
    // A program that ignores Ctrl+C: nothing comes back, nothing changes.
    auto t = target("");
    auto holder = clipboard();
    EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "");
    EXPECT_EQ(t->read_line(), "copy");
    EXPECT_EQ(clipboard(), holder);
  }
}

TEST_F(CopyX11, ClipboardChangedAfterTheCopyKeepsTheChange) {
  auto owner = own_clipboard("keep me");
  // The copy serves our two requests (targets, text) and then another
  // program writes to the clipboard.
  auto t = target(
      "printf 'first' | xclip -quiet -loops 2 -selection clipboard >/dev/null 2>&1; "
      "printf 'changed' | xclip -quiet -selection clipboard >/dev/null 2>&1");
  EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "first");
  // The restore is settled before the copy returns, so nothing of ours can
  // put "keep me" back over the change later.
  EXPECT_TRUE(test::wait_until([] { return clipboard() == "changed"; }));
}

TEST_F(CopyX11, RefusedWithoutALiveWindowOrWhileKeysAreHeld) {
  auto owner = own_clipboard("keep me");
  auto t = target("printf x | xclip -quiet -selection clipboard >/dev/null 2>&1");
  EXPECT_EQ(copy_selection_with_clipboard_protection(0), "");
  EXPECT_EQ(copy_selection_with_clipboard_protection(0x7ffffff0), "");
  sh("xdotool keydown ctrl");
  EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "");
  sh("xdotool keyup ctrl");
  // None of these pressed anything.
  sh("xdotool key ctrl+c");
  EXPECT_EQ(t->read_line(), "copy");
  EXPECT_EQ(t->read_line(200ms), std::nullopt);
}

TEST_F(CopyX11, NoX11DisplayIsAClearRefusal) {
  EXPECT_EQ(copy_fallback_unavailable(), std::nullopt);
  std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(copy_selection_with_clipboard_protection(own_window_), "");
  EXPECT_NE(copy_fallback_unavailable().value_or("").find("没有 X11 显示"), std::string::npos);
  setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace zemo::desktop
