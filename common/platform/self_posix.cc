#include <system_error>

#include "common/platform/self.h"

namespace zemo::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace zemo::platform
