/*
 * Builds Exec lines by quoting and escaping each argument and joining the results with single
 * spaces.
 */
#include "desktop/core/desktop_entry.h"

namespace zemo::desktop {

std::string desktop_exec_argument(std::string_view arg) {
  // An empty argument needs quotes too, or it would vanish from the line.
  bool quote = arg.empty();
  for (char c : arg)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) quote = true;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (c == '"' || c == '`' || c == '$' || c == '\\') {
      // Always quoted here: one backslash for the quoting rule, doubled as a string value.
      out += "\\\\";
      // So a dollar sign comes out after two backslashes, and one backslash comes out as four.
      out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_exec_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += desktop_exec_argument(a);
  }
  return line;
}

}  // namespace zemo::desktop
