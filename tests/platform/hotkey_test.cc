// The global hotkey on a private X desktop, pressed through XTEST.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "desktop/platform/hotkey.h"
#include "helpers.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::sh;

std::string taken(const std::string& label) { return "快捷键 " + label + " 已被其他程序占用，请在设置里换一个。"; }

TEST(HotkeyX11, BothChoicesFireWithAndWithoutLockKeys) {
  struct Case {
    const char* choice;
    const char* keys;
    int id;
  } cases[] = {{"ctrl_alt_t", "ctrl+alt+t", DEFAULT_HOTKEY_ID},
               {"alt_grave", "alt+grave", DEFAULT_HOTKEY_ID},
               // The screen capture's choices.
               {"ctrl_alt_o", "ctrl+alt+o", REGION_HOTKEY_ID},
               {"alt_shift_o", "alt+shift+o", REGION_HOTKEY_ID},
               // Escape while the frozen screen is up.
               {"escape", "Escape", CANCEL_KEY_ID}};
  for (const auto& c : cases) {
    std::atomic<int> presses{0};
    GlobalHotkey h([&] { ++presses; }, c.id, c.choice);
    ASSERT_TRUE(h.start()) << h.error().value_or("");
    EXPECT_EQ(h.error(), std::nullopt);
    sh(std::string("xdotool key ") + c.keys);
    EXPECT_TRUE(test::wait_until([&] { return presses == 1; })) << c.choice;
    sh(std::string("xdotool key Num_Lock ") + c.keys + " Num_Lock");
    EXPECT_TRUE(test::wait_until([&] { return presses == 2; })) << c.choice << " with Num Lock";
    sh(std::string("xdotool key Caps_Lock ") + c.keys + " Caps_Lock");
    EXPECT_TRUE(test::wait_until([&] { return presses == 3; })) << c.choice << " with Caps Lock";
    sh(std::string("xdotool key Num_Lock Caps_Lock ") + c.keys + " Caps_Lock Num_Lock");
    EXPECT_TRUE(test::wait_until([&] { return presses == 4; })) << c.choice << " with both";
    // Other keys are not ours.
    sh("xdotool key ctrl+alt+u alt+1");
    sh(std::string("xdotool key ") + c.keys);
    EXPECT_TRUE(test::wait_until([&] { return presses == 5; }));
    EXPECT_EQ(presses, 5);
    h.stop();
  }
}

TEST(HotkeyX11, HoldingTheKeysDownCallsBackOnce) {
  // Fast auto-repeat, so a short hold repeats many times.
  sh("xset r on; xset r rate 100 50");
  std::atomic<int> presses{0};
  GlobalHotkey h([&] { ++presses; });
  ASSERT_TRUE(h.start()) << h.error().value_or("");
  // The hold is the input itself: 0.8 s is a dozen repeats at this rate.
  sh("xdotool keydown ctrl+alt+t; sleep 0.8; xdotool keyup t alt ctrl");
  // A second, separate press marks the end: everything before it has been seen.
  sh("xdotool key ctrl+alt+t");
  EXPECT_TRUE(test::wait_until([&] { return presses >= 2; }));
  EXPECT_EQ(presses, 2);
}

TEST(HotkeyX11, CombinationHeldByAnotherProgram) {
  Background holder({test::self_exe(), "--test-hotkey-holder", "ctrl_alt_t"}, true);
  ASSERT_EQ(holder.read_line(), "ok");
  std::atomic<int> presses{0};
  GlobalHotkey second([&] { ++presses; });
  EXPECT_FALSE(second.start());
  EXPECT_EQ(second.error(), taken("Ctrl + Alt + T"));
  // Stopping an instance whose registration failed returns at once.
  second.stop();
  // The other choice is free.
  GlobalHotkey grave([&] { ++presses; }, DEFAULT_HOTKEY_ID, "alt_grave");
  EXPECT_TRUE(grave.start()) << grave.error().value_or("");
  sh("xdotool key alt+grave");
  EXPECT_TRUE(test::wait_until([&] { return presses == 1; }));
  // Once the other program lets go, the combination can be had.
  holder.close_stdin();
  ASSERT_TRUE(test::wait_until([&] { return holder.exited(); }));
  GlobalHotkey third([&] { ++presses; });
  EXPECT_TRUE(third.start()) << third.error().value_or("");
}

TEST(HotkeyX11, BothHotkeysAtOnceAndTheRegionOneHeldElsewhere) {
  Background holder({test::self_exe(), "--test-hotkey-holder", "ctrl_alt_o"}, true);
  ASSERT_EQ(holder.read_line(), "ok");
  std::atomic<int> selection{0}, region{0};
  GlobalHotkey first([&] { ++selection; });
  ASSERT_TRUE(first.start()) << first.error().value_or("");
  GlobalHotkey taken_one([&] { ++region; }, REGION_HOTKEY_ID, "ctrl_alt_o");
  EXPECT_FALSE(taken_one.start());
  EXPECT_EQ(taken_one.error(), taken("Ctrl + Alt + O"));
  GlobalHotkey other([&] { ++region; }, REGION_HOTKEY_ID, region_hotkey_choice("alt_shift_o").choice);
  ASSERT_TRUE(other.start()) << other.error().value_or("");
  sh("xdotool key alt+shift+o ctrl+alt+t");
  EXPECT_TRUE(test::wait_until([&] { return region == 1 && selection == 1; }));
  EXPECT_EQ(region_hotkey_label("nonsense"), "Ctrl + Alt + O");
  EXPECT_EQ(hotkey_label("ctrl_alt_o"), "Ctrl + Alt + O");
}

TEST(HotkeyX11, StopUngrabsAndAnUnknownChoiceIsTheDefault) {
  std::atomic<int> presses{0};
  {
    GlobalHotkey h([&] { ++presses; }, DEFAULT_HOTKEY_ID, "ctrl_shift_q");
    EXPECT_EQ(h.choice(), "ctrl_alt_t");
    // Escape is the cancel key's alone: as a choice of the preferences it
    // is unknown too.
    EXPECT_EQ(GlobalHotkey({}, DEFAULT_HOTKEY_ID, "escape").choice(), "ctrl_alt_t");
    EXPECT_EQ(GlobalHotkey({}, REGION_HOTKEY_ID, "escape").choice(), "ctrl_alt_t");
    ASSERT_TRUE(h.start());
    sh("xdotool key ctrl+alt+t");
    EXPECT_TRUE(test::wait_until([&] { return presses == 1; }));
    h.stop();
    // Another program can take it at once.
    Background holder({test::self_exe(), "--test-hotkey-holder", "ctrl_alt_t"}, true);
    EXPECT_EQ(holder.read_line(), "ok");
  }
  EXPECT_EQ(presses, 1);
}

TEST(HotkeyX11, NoX11DisplayIsAClearRefusal) {
  std::string display = std::getenv("DISPLAY");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  GlobalHotkey on_wayland([] {});
  EXPECT_FALSE(on_wayland.start());
  EXPECT_NE(on_wayland.error().value_or("").find("Wayland"), std::string::npos);
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("DISPLAY");
  GlobalHotkey nothing([] {});
  EXPECT_FALSE(nothing.start());
  EXPECT_NE(nothing.error().value_or("").find("没有 X11 显示"), std::string::npos);
  setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace zemo::desktop
