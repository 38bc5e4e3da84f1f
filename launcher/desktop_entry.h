// `zemo --install-desktop-entry`: the menu entry and icon in the user's XDG
// data directory, so the client appears in the desktop's menu.
#pragma once

#include <filesystem>

namespace zemo::launcher {

// $XDG_DATA_HOME (absolute) or ~/.local/share.
std::filesystem::path xdg_data_home();
// Prints what it wrote; 0, or 1 with the failure on the error output.
int install_desktop_entry();

}  // namespace zemo::launcher
