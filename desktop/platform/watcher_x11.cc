// The selection gesture watcher on X11: XInput2 raw button events on the
// root window. Raw events take no grab, so nobody's input ever waits on us;
// the pointer position is asked for when an event arrives.
#include <thread>

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include "desktop/platform/rules.h"
#include "desktop/platform/service_thread.h"
#include "desktop/platform/watcher.h"
#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

// Held by shared_ptr from the watcher, the watch thread and each pending delivery, so it outlives
// a SelectionWatcher destroyed while one of them is still at work.
struct SelectionWatcher::Impl {
  // Called on a short-lived detached thread, while own_window is called on the watch thread;
  // neither runs on the thread that called start().
  std::function<void()> on_gesture;
  std::function<NativeWindow()> own_window;

  std::mutex lock;                       // start() and stop() one at a time
  // Every start() makes a new pipe, so a signal left over from an earlier run cannot end the next
  // one.
  std::shared_ptr<x11::WakePipe> wake;   // of the current run
  ServiceThread thread;

  // Touched only by the watch thread (one at a time); kept across runs.
  std::optional<MousePoint> last_press;
  // Lets a second click be judged against the release before it.
  std::optional<MousePoint> previous_release;
};

namespace {

std::int64_t double_click_ms(Display* d) {
  // A desktop that publishes its settings (XSETTINGS) tells its double-click
  // time; X itself has none.
  std::string name = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  // The settings manager is whoever owns the selection named after the screen, "_XSETTINGS_S0" for
  // screen 0, and the settings are a property on its window.
  Window manager = XGetSelectionOwner(d, x11::atom(d, name.c_str()));
  if (manager == None) return DEFAULT_DOUBLE_CLICK_MS;
  // The manager may vanish between the two requests, and Xlib's default handler ends the program
  // on a BadWindow error.
  x11::ErrorTrap trap(d);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::int64_t ms = DEFAULT_DOUBLE_CLICK_MS;
  // The length counts 32-bit units, so 1 << 20 allows up to 4 MiB. A missing property or one of
  // another format leaves the default in place.
  if (XGetWindowProperty(d, manager, x11::atom(d, "_XSETTINGS_SETTINGS"), 0, 1 << 20, False, AnyPropertyType, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 8) {
    if (auto v = xsettings_double_click_ms(std::string_view(reinterpret_cast<char*>(data), n))) ms = *v;
  }
  if (data) XFree(data);
  trap.sync();
  return ms;
}

// The window that has the focus: the window manager's active window where it
// names one, otherwise the X input focus.
Window active_window(Display* d) {
  x11::ErrorTrap trap(d);
  Window found = None;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), x11::atom(d, "_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 32 && n == 1) {
    // Xlib returns format 32 data as an array of long, even where long has 64 bits, so reading it
    // as 32-bit integers would be wrong.
    found = static_cast<Window>(reinterpret_cast<long*>(data)[0]);
  }
  if (data) XFree(data);
  if (found == None) {
    int revert;
    XGetInputFocus(d, &found, &revert);
    // PointerRoot is a focus mode, not a window, and must not reach XQueryTree.
    if (found == PointerRoot) found = None;
  }
  trap.sync();
  return found;
}

// Whether `w` is `own` or lies inside it.
bool inside(Display* d, Window w, Window own) {
  x11::ErrorTrap trap(d);
  Window root = DefaultRootWindow(d);
  // Climbs from parent to parent, since the focus may sit on a descendant of the client's window.
  // The limit of 64 bounds the round trips to the server.
  for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
    if (w == own) return true;
    Window r, parent;
    Window* children = nullptr;
    unsigned n;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
    // The child list is not needed, but XQueryTree allocates it and the caller must free it.
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

void deliver_later(const std::shared_ptr<SelectionWatcher::Impl>& impl, const ServiceThread::Run& run) {
  // The thread is detached and holds its own copies of impl and run, so the watch loop never waits
  // for the delay or the callback.
  std::thread([impl, run] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // A gesture seen just before the watch was switched off is not reported.
    if (!run.stopping() && impl->on_gesture) impl->on_gesture();
  }).detach();
}

// Body of the watch thread: sets up the event selection, reports ready or failed through run, then
// loops until the pipe is signalled or the display is lost.
void watch(const std::shared_ptr<SelectionWatcher::Impl>& impl, const ServiceThread::Run& run,
           const std::shared_ptr<x11::WakePipe>& wake) {
  x11::DisplayPtr display = x11::open_display();
  if (!display) return run.fail("无法连接 X11 显示，划词自动翻译无法使用。");
  Display* d = display.get();
  int opcode, event, err;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &err) || XIQueryVersion(d, &major, &minor) != Success)
    return run.fail("无法开启划词自动翻译，请改用快捷键。");
  Window root = DefaultRootWindow(d);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  // Selecting on the master devices only avoids a second report of the same click from the
  // physical device behind it.
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  {
    x11::ErrorTrap trap(d);
    XISelectEvents(d, root, &mask, 1);
    // XISelectEvents gets no reply, so a refusal would surface only later; syncing here brings it
    // out before ready() is reported.
    if (trap.sync() != 0) return run.fail("无法开启划词自动翻译，请改用快捷键。");
  }
  // Read once per run, so a changed desktop setting takes effect at the next start().
  std::int64_t dbl = double_click_ms(d);
  run.ready();

  for (;;) {
    // The queue is emptied before polling because Xlib may already have read events off the
    // socket, and poll() would not see those.
    while (x11::connection_alive(d) && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      int type = ev.xcookie.evtype;
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      // The needed fields are copied out first, as raw points into data that XFreeEventData
      // releases.
      bool left = raw->detail == 1;
      Time time = raw->time;
      XFreeEventData(d, &ev.xcookie);
      if (!left || (type != XI_RawButtonPress && type != XI_RawButtonRelease)) continue;
      Window r, child;
      int rx = 0, ry = 0, wx, wy;
      unsigned m;
      // Raw events carry no root position, so this is where the pointer is now, which may be
      // slightly past where the button changed.
      XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &m);
      MousePoint p{rx, ry, static_cast<std::int64_t>(time)};
      if (type == XI_RawButtonPress) {
        impl->last_press = p;
        continue;
      }
      // Taken before the overwrite below; otherwise the release would be compared with itself.
      std::optional<MousePoint> previous = impl->previous_release;
      impl->previous_release = p;
      if (!is_selection_gesture(impl->last_press, p, previous, dbl)) continue;
      NativeWindow own = impl->own_window ? impl->own_window() : 0;
      // A handle of 0 means there is no own window to exclude, so the gesture is reported wherever
      // it was made.
      if (own != 0 && inside(d, active_window(d), static_cast<Window>(own))) continue;
      deliver_later(impl, run);
    }
    if (!x11::connection_alive(d)) return run.fail("X11 显示已断开，划词自动翻译已停止。");
    // The one-second limit makes the loop check the connection again even when neither descriptor
    // stirs.
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake->read_end(), POLLIN, 0}};
    ::poll(fds, 2, 1000);
    if (fds[1].revents) break;
    // Touching the connection lets Xlib notice the hang-up, so that the check at the top of the
    // next round can act on it.
    if (fds[0].revents & (POLLHUP | POLLERR)) XPending(d);
  }
}

}  // namespace

SelectionWatcher::SelectionWatcher(std::function<void()> on_gesture, std::function<NativeWindow()> own_window)
    : impl_(std::make_shared<Impl>()) {
  impl_->on_gesture = std::move(on_gesture);
  impl_->own_window = std::move(own_window);
}

SelectionWatcher::~SelectionWatcher() { stop(); }

// Returns true at once if a watch is already running. Otherwise it waits up to two seconds for the
// thread to report, and refusals go to the ServiceThread that error() reads.
bool SelectionWatcher::start() {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->thread.running()) return true;
  if (auto why = x11::unavailable_reason("划词自动翻译")) {
    impl_->thread.refuse(*why);
    return false;
  }
  auto wake = std::make_shared<x11::WakePipe>();
  if (!wake->open()) {
    impl_->thread.refuse("无法开启划词自动翻译，请改用快捷键。");
    return false;
  }
  impl_->wake = wake;
  auto impl = impl_;
  bool ok = impl_->thread.start(
      "zemo-selection-watch", [impl, wake](const ServiceThread::Run& run) { watch(impl, run, wake); },
      std::chrono::seconds(2));
  return ok && impl_->thread.running();
}

void SelectionWatcher::stop() {
  std::lock_guard<std::mutex> g(impl_->lock);
  // The thread sleeps in poll(), so the signal is what wakes it promptly. The pipe is null if
  // start() never got as far as making one.
  impl_->thread.stop(std::chrono::seconds(1), [wake = impl_->wake] {
    if (wake) wake->signal();
  });
}

bool SelectionWatcher::running() const { return impl_->thread.running(); }

std::optional<std::string> SelectionWatcher::error() const { return impl_->thread.error(); }

}  // namespace zemo::desktop
