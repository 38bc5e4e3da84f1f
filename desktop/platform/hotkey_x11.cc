// The global hotkey on X11: a passive grab of the combination on the root
// window (with every Num Lock / Caps Lock state, which X counts as
// modifiers), on a thread and display connection of its own.
#include <condition_variable>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "desktop/platform/hotkey.h"
#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

using Clock = std::chrono::steady_clock;

struct GlobalHotkey::Impl {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool ready = false;
  bool ended = false;
  std::optional<std::string> error;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~Impl() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
  void set_error(std::string e) {
    std::lock_guard<std::mutex> g(lock);
    error = std::move(e);
  }
  void signal_ready() {
    std::lock_guard<std::mutex> g(lock);
    ready = true;
    changed.notify_all();
  }
};

namespace {

// The modifier bit that carries `sym` in the current keyboard map (Alt and
// Num Lock sit on different bits on different setups).
unsigned modifier_of(Display* d, KeySym sym, unsigned fallback) {
  KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) return fallback;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return fallback;
  unsigned found = 0;
  for (int m = 0; m < 8 && !found; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == code) {
        found = 1u << m;
        break;
      }
  XFreeModifiermap(map);
  return found ? found : fallback;
}

void run(const std::shared_ptr<GlobalHotkey::Impl>& impl, GlobalHotkey::Callback callback, std::string choice) {
  pthread_setname_np(pthread_self(), "zemo-hotkey");
  const HotkeyChoice& h = hotkey_choice(choice);
  std::string label(h.label);
  auto finish = [&] {
    std::lock_guard<std::mutex> g(impl->lock);
    impl->ready = true;
    impl->ended = true;
    impl->changed.notify_all();
  };
  x11::DisplayPtr display = x11::open_display();
  if (!display) {
    impl->set_error("无法连接 X11 显示，全局快捷键 " + label + " 无法使用。");
    return finish();
  }
  Display* d = display.get();
  Window root = DefaultRootWindow(d);
  KeySym sym = h.key == VK_OEM_3 ? XK_grave : h.key >= 'A' && h.key <= 'Z' ? XK_a + (h.key - 'A') : XK_t;
  KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) {
    impl->set_error("键盘上没有快捷键 " + label + " 的按键，请在设置里换一个。");
    return finish();
  }
  unsigned alt = modifier_of(d, XK_Alt_L, Mod1Mask);
  unsigned num = modifier_of(d, XK_Num_Lock, Mod2Mask);
  unsigned mods = ((h.modifiers & MOD_CONTROL) ? ControlMask : 0) | ((h.modifiers & MOD_ALT) ? alt : 0) |
                  ((h.modifiers & MOD_SHIFT) ? ShiftMask : 0);
  const unsigned locks[] = {0, LockMask, num, LockMask | num};

  // With detectable auto-repeat, holding the keys gives presses without the
  // releases in between; without it, a release and a press with the same
  // time stamp are a repeat.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(d, True, &detectable);

  int err;
  {
    x11::ErrorTrap trap(d);
    for (unsigned l : locks) XGrabKey(d, code, mods | l, root, False, GrabModeAsync, GrabModeAsync);
    err = trap.sync();
  }
  auto ungrab = [&] {
    x11::ErrorTrap trap(d);
    for (unsigned l : locks) XUngrabKey(d, code, mods | l, root);
    trap.sync();
  };
  if (err != 0) {
    ungrab();
    if (err == BadAccess)
      impl->set_error("快捷键 " + label + " 已被其他程序占用，请在设置里换一个。");
    else
      impl->set_error("无法注册快捷键 " + label + "（X 错误 " + std::to_string(err) + "），请在设置里换一个。");
    return finish();
  }
  impl->signal_ready();

  bool down = false;
  for (;;) {
    while (x11::connection_alive(d) && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if ((ev.type != KeyPress && ev.type != KeyRelease) || ev.xkey.keycode != code) continue;
      if (ev.type == KeyPress) {
        if (!down) {
          down = true;
          if (callback) callback();
        }
        continue;
      }
      if (!detectable && XEventsQueued(d, QueuedAfterReading) > 0) {
        XEvent next;
        XPeekEvent(d, &next);
        if (next.type == KeyPress && next.xkey.keycode == code && next.xkey.time == ev.xkey.time) {
          XNextEvent(d, &next);
          continue;
        }
      }
      down = false;
    }
    if (!x11::connection_alive(d)) {
      impl->set_error("X11 显示已断开，全局快捷键 " + label + " 已停止。");
      break;
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {impl->wake[0], POLLIN, 0}};
    ::poll(fds, 2, 1000);
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) XPending(d);
  }
  if (x11::connection_alive(d)) ungrab();
  display.reset();
  finish();
}

}  // namespace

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
  if (auto why = x11::unavailable_reason("全局快捷键")) {
    impl_->set_error(*why);
    return false;
  }
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    impl_->set_error("无法启动全局快捷键。");
    return false;
  }
  impl_->thread = std::thread(run, impl_, callback_, choice_);
  std::unique_lock<std::mutex> g(impl_->lock);
  impl_->changed.wait_for(g, std::chrono::milliseconds(1500), [&] { return impl_->ready; });
  return !impl_->error;
}

void GlobalHotkey::stop() {
  if (impl_->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t r = ::write(impl_->wake[1], &b, 1);
  }
  if (!impl_->thread.joinable()) return;
  bool ended;
  {
    std::unique_lock<std::mutex> g(impl_->lock);
    ended = impl_->changed.wait_for(g, std::chrono::seconds(1), [&] { return impl_->ended; });
  }
  // A thread that does not end in time keeps its own reference and is let go.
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
