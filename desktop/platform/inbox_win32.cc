#include <windows.h>

#include "desktop/platform/inbox.h"

namespace zemo::desktop {

// Windows does not rename a file another process holds open, so a writer's
// line is either in the file the reader claims or in the next inbox.
bool append_to_inbox(const std::filesystem::path& path, const std::string& line) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_SHARING_VIOLATION) {
        ::Sleep(10);
        continue;
      }
      return false;
    }
    DWORD written = 0;
    BOOL ok = ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(h);
    return ok && written == line.size();
  }
  return false;
}

std::optional<std::string> claim_inbox(const std::filesystem::path& path, const std::filesystem::path& claimed) {
  if (!::MoveFileExW(path.c_str(), claimed.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::nullopt;
  HANDLE h = ::CreateFileW(claimed.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) content.append(buf, n);
  ::CloseHandle(h);
  ::DeleteFileW(claimed.c_str());
  return content;
}

}  // namespace zemo::desktop
