// The global hotkey on X11: a passive grab of the combination on the root
// window (with every Num Lock / Caps Lock state, which X counts as
// modifiers), on a thread and display connection of its own.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include "desktop/platform/hotkey.h"
#include "desktop/platform/service_thread.h"
#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

struct GlobalHotkey::Impl {
  std::mutex lock;
  bool started = false;
  std::shared_ptr<x11::WakePipe> wake;
  ServiceThread thread;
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

void run(const ServiceThread::Run& thread, const std::shared_ptr<x11::WakePipe>& wake,
         const GlobalHotkey::Callback& callback, const std::string& choice, int id) {
  const HotkeyChoice& h = registered_key(choice, id);
  std::string label(h.label);
  x11::DisplayPtr display = x11::open_display();
  if (!display) return thread.fail("无法连接 X11 显示，全局快捷键 " + label + " 无法使用。");
  Display* d = display.get();
  Window root = DefaultRootWindow(d);
  KeySym sym = h.key == VK_OEM_3                  ? XK_grave
               : h.key == CANCEL_KEY.key          ? XK_Escape
               : h.key >= 'A' && h.key <= 'Z' ? XK_a + (h.key - 'A')
                                                : XK_t;
  KeyCode code = XKeysymToKeycode(d, sym);
  if (!code) return thread.fail("键盘上没有快捷键 " + label + " 的按键，请在设置里换一个。");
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
    if (err == BadAccess) return thread.fail("快捷键 " + label + " 已被其他程序占用，请在设置里换一个。");
    return thread.fail("无法注册快捷键 " + label + "（X 错误 " + std::to_string(err) + "），请在设置里换一个。");
  }
  thread.ready();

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
      thread.fail("X11 显示已断开，全局快捷键 " + label + " 已停止。");
      break;
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake->read_end(), POLLIN, 0}};
    ::poll(fds, 2, 1000);
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) XPending(d);
  }
  if (x11::connection_alive(d)) ungrab();
}

}  // namespace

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
  if (auto why = x11::unavailable_reason("全局快捷键")) {
    impl_->thread.refuse(*why);
    return false;
  }
  auto wake = std::make_shared<x11::WakePipe>();
  if (!wake->open()) {
    impl_->thread.refuse("无法启动全局快捷键。");
    return false;
  }
  impl_->wake = wake;
  return impl_->thread.start(
      "zemo-hotkey", [wake, callback = callback_, choice = choice_, id = hotkey_id_](const ServiceThread::Run& t) {
        run(t, wake, callback, choice, id);
      },
      std::chrono::milliseconds(1500));
}

void GlobalHotkey::stop() {
  // A thread that does not end in time keeps its own state and is let go.
  impl_->thread.stop(std::chrono::seconds(1), [wake = impl_->wake] {
    if (wake) wake->signal();
  });
}

std::optional<std::string> GlobalHotkey::error() const { return impl_->thread.error(); }

}  // namespace zemo::desktop
