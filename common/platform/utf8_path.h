// Paths and the program's text, which is UTF-8: std::filesystem's narrow
// strings are the ANSI code page on Windows (which cannot hold every name),
// so conversions between the two go through its UTF-8 forms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zemo::platform {

inline std::filesystem::path path_from_utf8(std::string_view s) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace zemo::platform
