// The global hotkey on Windows: RegisterHotKey on a thread of its own that
// owns no window and polls its message queue.
#include <chrono>
#include <condition_variable>
#include <thread>

// Before <windows.h>: the header's own MOD_* constants share the macros' names.
#include "desktop/platform/hotkey.h"

#include <windows.h>

#include "desktop/platform/win32_text.h"

namespace zemo::desktop {

namespace {
constexpr UINT kWmHotkey = 0x0312;
}

struct GlobalHotkey::Impl {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool ready = false;
  bool ended = false;
  std::atomic<bool> stop{false};
  std::optional<std::string> error;
  std::thread thread;
};

GlobalHotkey::GlobalHotkey(Callback callback, int hotkey_id, std::string_view choice)
    : callback_(std::move(callback)),
      hotkey_id_(hotkey_id),
      choice_(hotkey_choice(choice).choice),
      impl_(std::make_shared<Impl>()) {}

GlobalHotkey::~GlobalHotkey() { stop(); }

bool GlobalHotkey::supported() { return true; }

bool GlobalHotkey::start() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->started) return !impl_->error;
    impl_->started = true;
  }
  auto impl = impl_;
  Callback callback = callback_;
  int id = hotkey_id_;
  std::string choice = choice_;
  impl_->thread = std::thread([impl, callback, id, choice] {
    win32::name_thread(L"zemo-hotkey");
    const HotkeyChoice& h = hotkey_choice(choice);
    BOOL ok = ::RegisterHotKey(nullptr, id, h.modifiers | MOD_NOREPEAT, h.key);
    {
      std::lock_guard<std::mutex> g(impl->lock);
      if (!ok) impl->error = "快捷键 " + std::string(h.label) + " 已被其他程序占用，请在设置里换一个。";
      impl->ready = true;
      if (!ok) impl->ended = true;
      impl->changed.notify_all();
    }
    if (!ok) return;
    while (!impl->stop.load()) {
      MSG msg;
      if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == kWmHotkey && static_cast<int>(msg.wParam) == id && callback) callback();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ::UnregisterHotKey(nullptr, id);
    std::lock_guard<std::mutex> g(impl->lock);
    impl->ended = true;
    impl->changed.notify_all();
  });
  std::unique_lock<std::mutex> g(impl_->lock);
  impl_->changed.wait_for(g, std::chrono::milliseconds(1500), [&] { return impl_->ready; });
  return !impl_->error;
}

void GlobalHotkey::stop() {
  impl_->stop.store(true);
  if (!impl_->thread.joinable()) return;
  bool ended;
  {
    std::unique_lock<std::mutex> g(impl_->lock);
    ended = impl_->changed.wait_for(g, std::chrono::seconds(1), [&] { return impl_->ended; });
  }
  if (ended)
    impl_->thread.join();
  else
    impl_->thread.detach();
}

std::optional<std::string> GlobalHotkey::error() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->error;
}

}  // namespace zemo::desktop
