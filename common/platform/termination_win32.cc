#include <windows.h>

#include "common/platform/termination.h"

namespace zemo::platform {

namespace {

std::atomic<std::atomic<bool>*> g_flag{nullptr};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_ctrl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    if (auto* f = g_flag.load()) f->store(true);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

struct TerminationWatch::State {};

// Console handlers are the process's; a console program's main thread is
// the one that makes the watch, and a second watch simply takes over.
TerminationWatch::TerminationWatch(std::atomic<bool>& flag) : flag_(flag) {
  g_flag.store(&flag);
  if (::SetConsoleCtrlHandler(on_console_ctrl, TRUE)) state_ = std::make_unique<State>();
}

TerminationWatch::~TerminationWatch() {
  if (!state_) return;
  ::SetConsoleCtrlHandler(on_console_ctrl, FALSE);
  g_flag.store(nullptr);
}

// Reads from a console or pipe cannot be woken; the request is seen after the
// next line (or at the end of input).
bool TerminationWatch::wait_readable(int) const { return !flag_.load(); }

}  // namespace zemo::platform
