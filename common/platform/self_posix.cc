#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/self.h"

namespace zemo::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // The file was replaced or removed under us (a package upgrade): the
  // kernel marks the name; the path is still where the program lives.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string s = p.string();
  if (s.ends_with(kDeleted) && !std::filesystem::exists(p, ec)) return s.substr(0, s.size() - kDeleted.size());
  return p;
}

std::filesystem::path self_image() { return "/proc/self/exe"; }

void binary_standard_streams() {}

std::string environment_utf8(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

long current_process_id() { return static_cast<long>(::getpid()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace zemo::platform
