// The selection gesture watcher on Windows: a low-level mouse hook on a
// thread of its own. The hook only records and decides; the client is told
// on another thread 150 ms after the release.
#include <atomic>
#include <chrono>
#include <thread>

#include <windows.h>

#include "desktop/platform/service_thread.h"
#include "desktop/platform/watcher.h"

namespace zemo::desktop {

struct SelectionWatcher::Impl {
  std::function<void()> on_gesture;
  std::function<NativeWindow()> own_window;

  std::mutex lock;                  // start() and stop() one at a time
  std::atomic<DWORD> thread_id{0};  // of the current run's hook thread
  ServiceThread thread;

  // Touched only on the hook thread; kept across runs.
  std::optional<MousePoint> last_press;
  std::optional<MousePoint> previous_release;
  std::int64_t double_click_ms = 500;
  HHOOK hook = nullptr;
};

namespace {

// The hook procedure has no user argument; the thread that installed the
// hook is the only one it runs on.
thread_local SelectionWatcher::Impl* t_watcher = nullptr;
thread_local std::shared_ptr<SelectionWatcher::Impl> t_watcher_ref;

LRESULT CALLBACK mouse_hook(int code, WPARAM wparam, LPARAM lparam) {
  SelectionWatcher::Impl* w = t_watcher;
  if (w && code >= 0 && (wparam == WM_LBUTTONDOWN || wparam == WM_LBUTTONUP)) {
    const auto* info = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
    MousePoint p{info->pt.x, info->pt.y, static_cast<std::int64_t>(info->time)};
    if (wparam == WM_LBUTTONDOWN) {
      w->last_press = p;
    } else {
      std::optional<MousePoint> previous = w->previous_release;
      w->previous_release = p;
      if (is_selection_gesture(w->last_press, p, previous, w->double_click_ms)) {
        HWND foreground = ::GetForegroundWindow();
        NativeWindow own = w->own_window ? w->own_window() : 0;
        HWND root = foreground ? ::GetAncestor(foreground, GA_ROOT) : nullptr;
        if (own == 0 || reinterpret_cast<NativeWindow>(root) != own) {
          auto ref = t_watcher_ref;
          std::thread([ref] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (ref->on_gesture) ref->on_gesture();
          }).detach();
        }
      }
    }
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

SelectionWatcher::SelectionWatcher(std::function<void()> on_gesture, std::function<NativeWindow()> own_window)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_gesture = std::move(on_gesture);
  impl_->own_window = std::move(own_window);
}

SelectionWatcher::~SelectionWatcher() { stop(); }

bool SelectionWatcher::start() {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->thread.running()) return true;
  impl_->thread_id.store(0);
  auto impl = impl_;
  auto body = [impl](const ServiceThread::Run& run) {
    impl->double_click_ms = ::GetDoubleClickTime();
    impl->thread_id.store(::GetCurrentThreadId());
    t_watcher = impl.get();
    t_watcher_ref = impl;
    HHOOK hook = ::SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, ::GetModuleHandleW(nullptr), 0);
    if (!hook) {
      run.fail("无法开启划词自动翻译，请改用快捷键。");
    } else {
      run.ready();
      // A stop() that came before our thread id was known posted nothing.
      MSG msg;
      while (!run.stopping() && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      }
      ::UnhookWindowsHookEx(hook);
    }
    t_watcher = nullptr;
    t_watcher_ref.reset();
  };
  bool ok = impl_->thread.start("zemo-selection-watch", body, std::chrono::seconds(2));
  return ok && impl_->thread.running();
}

void SelectionWatcher::stop() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->thread.stop(std::chrono::seconds(1), [impl = impl_] {
    if (DWORD id = impl->thread_id.load()) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
  });
  impl_->thread_id.store(0);
}

bool SelectionWatcher::running() const { return impl_->thread.running(); }

std::optional<std::string> SelectionWatcher::error() const { return impl_->thread.error(); }

}  // namespace zemo::desktop
