// The system-wide hotkey that starts a capture from any program. One object
// per registration, started once, on its own "zemo-hotkey" thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zemo::desktop {

inline constexpr unsigned MOD_ALT = 1;
inline constexpr unsigned MOD_CONTROL = 2;
inline constexpr unsigned MOD_SHIFT = 4;
inline constexpr unsigned MOD_NOREPEAT = 0x4000;
inline constexpr unsigned VK_OEM_3 = 0xC0;

struct HotkeyChoice {
  std::string_view choice;
  std::string_view label;
  unsigned modifiers;  // MOD_* bits
  unsigned key;        // Windows virtual key
};

// The choices, in the order the settings window lists them.
inline constexpr std::array<HotkeyChoice, 2> HOTKEYS = {{
    {"ctrl_alt_t", "Ctrl + Alt + T", MOD_CONTROL | MOD_ALT, 84},
    {"alt_grave", "Alt + `", MOD_ALT, VK_OEM_3},
}};
inline constexpr std::string_view DEFAULT_HOTKEY = "ctrl_alt_t";
inline constexpr int DEFAULT_HOTKEY_ID = 23117;

// The screen-region capture's own hotkey: the same rules, its own choices.
inline constexpr std::array<HotkeyChoice, 2> REGION_HOTKEYS = {{
    {"ctrl_alt_o", "Ctrl + Alt + O", MOD_CONTROL | MOD_ALT, 79},
    {"alt_shift_o", "Alt + Shift + O", MOD_ALT | MOD_SHIFT, 79},
}};
inline constexpr std::string_view DEFAULT_REGION_HOTKEY = "ctrl_alt_o";
inline constexpr int REGION_HOTKEY_ID = 23118;
// The row of a region choice, or of DEFAULT_REGION_HOTKEY when unknown.
const HotkeyChoice& region_hotkey_choice(std::string_view choice);
std::string region_hotkey_label(std::string_view choice);

// Escape, held system-wide only while the frozen screen of a region capture
// is up, so that it cancels there whichever program the system gives the
// keyboard to. Never a reader's choice: it is registered only under its own
// id, so a choice read from the preferences cannot become it.
inline constexpr HotkeyChoice CANCEL_KEY = {"escape", "Esc", 0, 0x1B};
inline constexpr int CANCEL_KEY_ID = 23119;
// What a GlobalHotkey registers for `choice` under `hotkey_id`: CANCEL_KEY
// for its name and id, otherwise hotkey_choice(choice).
const HotkeyChoice& registered_key(std::string_view choice, int hotkey_id);

// The label of a choice; an unknown choice gives the default's label.
std::string hotkey_label(std::string_view choice);
// The table row of a choice (of either table), or of DEFAULT_HOTKEY when unknown.
const HotkeyChoice& hotkey_choice(std::string_view choice);

class GlobalHotkey {
 public:
  using Callback = std::function<void()>;
  GlobalHotkey(Callback callback, int hotkey_id = DEFAULT_HOTKEY_ID, std::string_view choice = DEFAULT_HOTKEY);
  ~GlobalHotkey();  // stops
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Whether this build has a global hotkey facility at all.
  static bool supported();
  // Registers on the hotkey thread; waits at most 1.5 s for it.
  bool start();
  // Sets the stop signal and waits at most 1 s for the thread.
  void stop();
  std::optional<std::string> error() const;
  const std::string& choice() const { return choice_; }
  int hotkey_id() const { return hotkey_id_; }

  struct Impl;

 private:
  Callback callback_;
  int hotkey_id_;
  std::string choice_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zemo::desktop
