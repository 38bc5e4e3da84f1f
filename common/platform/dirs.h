// Where per-user files live on each system.
#pragma once

#include <filesystem>

namespace zemo::platform {

// The package store's default place: %LOCALAPPDATA%\ZemoNext\models on
// Windows, ~/Library/Application Support/ZemoNext/models on macOS,
// $XDG_DATA_HOME/zemo-next/models (default ~/.local/share/…) elsewhere.
// Creates nothing.
std::filesystem::path default_model_root();

// The base of the desktop client's settings: %APPDATA% where it is set (on
// every system, so one rule places them), else $XDG_CONFIG_HOME off Windows,
// else ".config" in the home directory. Creates nothing.
std::filesystem::path user_config_base();

}  // namespace zemo::platform
