// The global hotkey on Windows: RegisterHotKey on a thread of its own that
// owns no window and polls its message queue.
#include <chrono>
#include <thread>

// Before <windows.h>: the header's own MOD_* constants share the macros' names.
#include "desktop/platform/hotkey.h"

#include <windows.h>

#include "desktop/platform/service_thread.h"

namespace zemo::desktop {

namespace {
constexpr UINT kWmHotkey = 0x0312;
}

struct GlobalHotkey::Impl {
  std::mutex lock;
  bool started = false;
  ServiceThread thread;
};

GlobalHotkey::GlobalHotkey(Callback callback, int hotkey_id, std::string_view choice)
    : callback_(std::move(callback)),
      hotkey_id_(hotkey_id),
      choice_(registered_key(choice, hotkey_id).choice),
      impl_(std::make_shared<Impl>()) {}

GlobalHotkey::~GlobalHotkey() { stop(); }

bool GlobalHotkey::supported() { return true; }

bool GlobalHotkey::start() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->started) return !impl_->thread.error();
    impl_->started = true;
  }
  auto body = [callback = callback_, id = hotkey_id_, choice = choice_](const ServiceThread::Run& thread) {
    const HotkeyChoice& h = registered_key(choice, id);
    // The thread's message queue first: Wine 8 files a hotkey under the
    // queue its thread has at that moment, and a second thread of a process
    // may have none yet; the server then crashes when the keys are pressed.
    MSG none;
    ::PeekMessageW(&none, nullptr, 0, 0, PM_NOREMOVE);
    if (!::RegisterHotKey(nullptr, id, h.modifiers | MOD_NOREPEAT, h.key))
      return thread.fail("快捷键 " + std::string(h.label) + " 已被其他程序占用，请在设置里换一个。");
    thread.ready();
    while (!thread.stopping()) {
      MSG msg;
      if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == kWmHotkey && static_cast<int>(msg.wParam) == id && callback) callback();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ::UnregisterHotKey(nullptr, id);
  };
  return impl_->thread.start("zemo-hotkey", body, std::chrono::milliseconds(1500));
}

void GlobalHotkey::stop() { impl_->thread.stop(std::chrono::seconds(1)); }

std::optional<std::string> GlobalHotkey::error() const { return impl_->thread.error(); }

}  // namespace zemo::desktop
