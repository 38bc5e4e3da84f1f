// Starting the client, hidden in the tray, when the reader signs in.
#pragma once

#include <optional>
#include <string>

namespace zemo::desktop::autostart {

bool enabled();
// Nothing on success, or the message to show.
std::optional<std::string> set_enabled(bool value);

}  // namespace zemo::desktop::autostart
