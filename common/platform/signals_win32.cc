#include <windows.h>

#include <atomic>
#include <string>

#include "common/platform/signals.h"

namespace zemo::platform {

namespace {

// Read by the handler, which runs on a thread the system starts: a fixed
// buffer, and a flag set only once the buffer is complete.
wchar_t doomed[4096];
std::atomic<bool> armed{false};

// The console's interrupts: Ctrl+C, Ctrl+Break, closing the console. The
// file goes, then the default handler ends the process as it would have.
BOOL WINAPI remove_and_end(DWORD type) {
  if ((type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) && armed.load())
    ::DeleteFileW(doomed);
  return FALSE;
}

}  // namespace

void remove_on_interrupt(const std::filesystem::path& path) {
  // Handlers stack: ours goes in once and out when forgotten.
  static bool installed = false;
  armed.store(false);
  const std::wstring& p = path.native();
  if (p.empty() || p.size() >= sizeof doomed / sizeof doomed[0]) {
    if (installed) installed = ::SetConsoleCtrlHandler(remove_and_end, FALSE) == 0;
    return;
  }
  p.copy(doomed, p.size());
  doomed[p.size()] = L'\0';
  armed.store(true);
  if (!installed) installed = ::SetConsoleCtrlHandler(remove_and_end, TRUE) != 0;
}

}  // namespace zemo::platform
