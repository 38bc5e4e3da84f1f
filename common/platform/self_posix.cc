#include <unistd.h>

#include <system_error>

#include "common/platform/self.h"

namespace zemo::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

long current_process_id() { return static_cast<long>(::getpid()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace zemo::platform
