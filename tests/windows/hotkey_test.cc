// RegisterHotKey for both choices, with keys injected as a keyboard would
// send them, and the error when another program holds the combination.
// Each registration that fires runs in a process of its own (see the
// use-hotkey role).
#include <gtest/gtest.h>

// Before <windows.h>: the header's own MOD_* constants share the macros' names.
#include "desktop/platform/hotkey.h"

#include "support.h"

namespace zemo::wintest {

namespace {

void expect_works(const std::string& choice) {
  SCOPED_TRACE(choice);
  Helper user("use-hotkey", {choice});
  ASSERT_EQ(user.read_line(), "started");
  EXPECT_EQ(user.read_line(30s), "fired 2");
  EXPECT_EQ(user.read_line(), "released");
}

}  // namespace

TEST(Hotkey, BothChoicesFireOnTheirKeysAndStopReleasesThem) {
  for (const auto& choice : desktop::HOTKEYS) expect_works(std::string(choice.choice));
}

// Escape alone while the frozen screen is up; never a choice of the
// preferences.
TEST(Hotkey, TheCancelKeyIsEscapeAloneAndNoChoice) {
  expect_works("escape");
  EXPECT_EQ(desktop::GlobalHotkey({}, desktop::DEFAULT_HOTKEY_ID, "escape").choice(), "ctrl_alt_t");
}

// As in the client: the region capture's hotkey and the selection's, each
// on a thread of its own in one process (under Wine 8 a thread without a
// message queue of its own when registering made the server crash here).
TEST(Hotkey, TheClientsTwoHotkeysFireInOneProcess) {
  Helper user("use-both-hotkeys", {std::string(desktop::DEFAULT_REGION_HOTKEY), std::string(desktop::DEFAULT_HOTKEY)});
  ASSERT_EQ(user.read_line(), "started");
  EXPECT_EQ(user.read_line(30s), "fired 1 1");
}

TEST(Hotkey, AnotherProgramHoldingTheKeysIsAClearError) {
  Helper holder("hold-hotkey", {"ctrl_alt_t"});
  ASSERT_EQ(holder.read_line(), "held");
  {
    desktop::GlobalHotkey hotkey([] {}, desktop::DEFAULT_HOTKEY_ID, "ctrl_alt_t");
    EXPECT_FALSE(hotkey.start());
    EXPECT_EQ(hotkey.error(), "快捷键 Ctrl + Alt + T 已被其他程序占用，请在设置里换一个。");
  }
  // The keys reach the holder, and the other choice is free meanwhile.
  send_keys({VK_CONTROL, VK_MENU, 'T'});
  EXPECT_EQ(holder.read_line(), "hotkey");
  expect_works("alt_grave");
  // Once the holder has gone, the combination is ours.
  holder.close_input();
  ASSERT_TRUE(holder.wait_exit(10s));
  expect_works("ctrl_alt_t");
}

TEST(Hotkey, AnUnknownChoiceIsTheDefault) {
  desktop::GlobalHotkey hotkey([] {}, 9, "no_such_choice");
  EXPECT_EQ(hotkey.choice(), "ctrl_alt_t");
  EXPECT_TRUE(desktop::GlobalHotkey::supported());
}

}  // namespace zemo::wintest
