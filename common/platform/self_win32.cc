#include <windows.h>

#include <vector>

#include "common/platform/self.h"

namespace zemo::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zemo::platform
