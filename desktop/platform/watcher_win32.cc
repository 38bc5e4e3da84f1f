// The selection gesture watcher on Windows: a low-level mouse hook on a
// thread of its own. The hook only records and decides; the client is told
// on another thread 150 ms after the release.
#include <chrono>
#include <condition_variable>
#include <thread>

#include <windows.h>

#include "desktop/platform/watcher.h"
#include "desktop/platform/win32_text.h"

namespace zemo::desktop {

struct SelectionWatcher::Impl {
  std::function<void()> on_gesture;
  std::function<NativeWindow()> own_window;

  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::string> error;
  std::thread thread;
  bool alive = false;
  bool ready = false;
  DWORD thread_id = 0;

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
  std::unique_lock<std::mutex> g(impl_->lock);
  if (impl_->alive) return true;
  impl_->error.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->alive = true;
  impl_->ready = false;
  auto impl = impl_;
  impl_->thread = std::thread([impl] {
    win32::name_thread(L"zemo-selection-watch");
    impl->double_click_ms = ::GetDoubleClickTime();
    t_watcher = impl.get();
    t_watcher_ref = impl;
    HHOOK hook = ::SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, ::GetModuleHandleW(nullptr), 0);
    {
      std::lock_guard<std::mutex> g(impl->lock);
      impl->thread_id = ::GetCurrentThreadId();
      if (!hook) {
        impl->error = "无法开启划词自动翻译，请改用快捷键。";
        impl->alive = false;
      }
      impl->ready = true;
      impl->changed.notify_all();
    }
    if (hook) {
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      }
      ::UnhookWindowsHookEx(hook);
    }
    t_watcher = nullptr;
    t_watcher_ref.reset();
    std::lock_guard<std::mutex> g(impl->lock);
    impl->alive = false;
    impl->changed.notify_all();
  });
  impl_->changed.wait_for(g, std::chrono::seconds(2), [&] { return impl_->ready; });
  return impl_->alive && !impl_->error;
}

void SelectionWatcher::stop() {
  std::unique_lock<std::mutex> g(impl_->lock);
  if (impl_->thread_id) ::PostThreadMessageW(impl_->thread_id, WM_QUIT, 0, 0);
  if (impl_->thread.joinable()) {
    bool ended = impl_->changed.wait_for(g, std::chrono::seconds(1), [&] { return !impl_->alive; });
    g.unlock();
    if (ended)
      impl_->thread.join();
    else
      impl_->thread.detach();
    g.lock();
  }
  impl_->thread_id = 0;
}

bool SelectionWatcher::running() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->alive;
}

std::optional<std::string> SelectionWatcher::error() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->error;
}

}  // namespace zemo::desktop
