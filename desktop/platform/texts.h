// The few reader-facing texts that name the system's own facilities (the
// voices, the key protection, the system's name) and the self-check's
// labels for the integrations it exercises, one set per platform.
#pragma once

#include <string_view>

namespace zemo::desktop {

struct PlatformTexts {
  std::string_view system_name;       // "Windows", "Linux"
  std::string_view voices_hint;       // the settings window's speech hint
  std::string_view keys_note;         // how the keys are protected
  // Self-check labels and messages.
  std::string_view runtime_label;
  std::string_view reading_and_keys_label;
  std::string_view keys_failed;
  std::string_view watcher_label;
  std::string_view selection_label;
  std::string_view selection_failed;
  std::string_view instance_label;
  std::string_view hotkey_label;
};

const PlatformTexts& platform_texts();

}  // namespace zemo::desktop
