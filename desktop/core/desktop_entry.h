// Freedesktop desktop entries: the menu entry and the autostart entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zemo::desktop {

// One argument of an Exec line: quoted when it needs it, with the
// characters that are special inside quotes escaped, then escaped once more
// as a string value of the entry file ("%" doubled, backslashes doubled).
std::string desktop_exec_argument(std::string_view arg);
std::string desktop_exec_line(const std::vector<std::string>& args);

}  // namespace zemo::desktop
