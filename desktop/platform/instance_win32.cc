/*
 * Ties the single instance to the existence of a named mutex and wraps the system calls for DPI,
 * focus, stacking and monitors. The mutex is never waited on: its open handle alone marks the
 * running client, and destroying the lock object closes it. The window calls report a refusal as
 * false.
 */
#include <windows.h>

#include "desktop/platform/instance.h"

namespace zemo::desktop {

namespace {

class MutexLock : public InstanceLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}
  ~MutexLock() override { ::CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<InstanceLock> acquire_single_instance(const std::filesystem::path&) {
  HANDLE h = ::CreateMutexW(nullptr, FALSE, L"Global\\ZemoOfflineDesktop");
  if (h == nullptr) return nullptr;
  // CreateMutexW also returns a valid handle when the name exists, so only the last error tells
  // the two cases apart; it must be read before another call changes it.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<MutexLock>(h);
}

void enable_dpi_awareness() {
  // shcore's SetProcessDpiAwareness(1) is missing before Windows 8.1.
  HMODULE shcore = ::LoadLibraryW(L"shcore.dll");
  if (shcore == nullptr) return;
  using Fn = HRESULT(WINAPI*)(int);
  if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness"))))
    fn(1);
}

bool force_foreground(std::uintptr_t window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  return hwnd != nullptr && ::SetForegroundWindow(hwnd) != 0;
}

bool set_always_on_top(std::uintptr_t window, bool on) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  return hwnd != nullptr &&
         ::SetWindowPos(hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE) != 0;
}

std::optional<WorkArea> work_area(int x, int y) {
  POINT pt{x, y};
  HMONITOR monitor = ::MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST);
  if (monitor == nullptr) return std::nullopt;
  MONITORINFO info{};
  // GetMonitorInfoW fails unless the size is set beforehand.
  info.cbSize = sizeof(info);
  if (!::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return WorkArea{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

}  // namespace zemo::desktop
