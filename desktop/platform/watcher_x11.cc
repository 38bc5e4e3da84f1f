// The selection gesture watcher on X11: XInput2 raw button events on the
// root window. Raw events take no grab, so nobody's input ever waits on us;
// the pointer position is asked for when an event arrives.
#include <condition_variable>
#include <thread>

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "desktop/platform/rules.h"
#include "desktop/platform/watcher.h"
#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

namespace {
// The stop signal of one run; the run's thread keeps it alive, so a thread
// that outlived its stop bound never polls a descriptor reused by a later run.
struct WakePipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC | O_NONBLOCK) == 0; }
  void signal() {
    char b = 1;
    [[maybe_unused]] ssize_t r = ::write(fd[1], &b, 1);
  }
  ~WakePipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};
}  // namespace

struct SelectionWatcher::Impl {
  std::function<void()> on_gesture;
  std::function<NativeWindow()> own_window;

  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::string> error;
  std::thread thread;
  bool running = false;  // the watch thread is alive
  bool ready = false;
  std::shared_ptr<std::atomic<bool>> stop_flag;  // of the current run
  std::shared_ptr<WakePipe> wake;                 // of the current run

  // Touched only by the watch thread (one at a time); kept across runs.
  std::optional<MousePoint> last_press;
  std::optional<MousePoint> previous_release;

};

namespace {

std::int64_t double_click_ms(Display* d) {
  // A desktop that publishes its settings (XSETTINGS) tells its double-click
  // time; X itself has none.
  std::string name = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  Window manager = XGetSelectionOwner(d, x11::atom(d, name.c_str()));
  if (manager == None) return DEFAULT_DOUBLE_CLICK_MS;
  x11::ErrorTrap trap(d);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::int64_t ms = DEFAULT_DOUBLE_CLICK_MS;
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
    found = static_cast<Window>(reinterpret_cast<long*>(data)[0]);
  }
  if (data) XFree(data);
  if (found == None) {
    int revert;
    XGetInputFocus(d, &found, &revert);
    if (found == PointerRoot) found = None;
  }
  trap.sync();
  return found;
}

// Whether `w` is `own` or lies inside it.
bool inside(Display* d, Window w, Window own) {
  x11::ErrorTrap trap(d);
  Window root = DefaultRootWindow(d);
  for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
    if (w == own) return true;
    Window r, parent;
    Window* children = nullptr;
    unsigned n;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

void deliver_later(const std::shared_ptr<SelectionWatcher::Impl>& impl, std::shared_ptr<std::atomic<bool>> stop) {
  std::thread([impl, stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // A gesture seen just before the watch was switched off is not reported.
    if (!stop->load() && impl->on_gesture) impl->on_gesture();
  }).detach();
}

void run(const std::shared_ptr<SelectionWatcher::Impl>& impl, std::shared_ptr<std::atomic<bool>> stop,
         std::shared_ptr<WakePipe> wake) {
  int wake_fd = wake->fd[0];
  pthread_setname_np(pthread_self(), "zemo-selection-watch");
  auto finish = [&](std::optional<std::string> error) {
    std::lock_guard<std::mutex> g(impl->lock);
    if (error) impl->error = std::move(error);
    impl->running = false;
    impl->ready = true;
    impl->changed.notify_all();
  };
  x11::DisplayPtr display = x11::open_display();
  if (!display) return finish("无法连接 X11 显示，划词自动翻译无法使用。");
  Display* d = display.get();
  int opcode, event, err;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &err) || XIQueryVersion(d, &major, &minor) != Success)
    return finish("无法开启划词自动翻译，请改用快捷键。");
  Window root = DefaultRootWindow(d);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  {
    x11::ErrorTrap trap(d);
    XISelectEvents(d, root, &mask, 1);
    if (trap.sync() != 0) return finish("无法开启划词自动翻译，请改用快捷键。");
  }
  std::int64_t dbl = double_click_ms(d);
  {
    std::lock_guard<std::mutex> g(impl->lock);
    impl->ready = true;
    impl->changed.notify_all();
  }

  for (;;) {
    while (x11::connection_alive(d) && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      int type = ev.xcookie.evtype;
      auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
      bool left = raw->detail == 1;
      Time time = raw->time;
      XFreeEventData(d, &ev.xcookie);
      if (!left || (type != XI_RawButtonPress && type != XI_RawButtonRelease)) continue;
      Window r, child;
      int rx = 0, ry = 0, wx, wy;
      unsigned m;
      XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &m);
      MousePoint p{rx, ry, static_cast<std::int64_t>(time)};
      if (type == XI_RawButtonPress) {
        impl->last_press = p;
        continue;
      }
      std::optional<MousePoint> previous = impl->previous_release;
      impl->previous_release = p;
      if (!is_selection_gesture(impl->last_press, p, previous, dbl)) continue;
      NativeWindow own = impl->own_window ? impl->own_window() : 0;
      if (own != 0 && inside(d, active_window(d), static_cast<Window>(own))) continue;
      deliver_later(impl, stop);
    }
    if (!x11::connection_alive(d)) return finish("X11 显示已断开，划词自动翻译已停止。");
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(fds, 2, 1000);
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) XPending(d);
  }
  display.reset();
  finish(std::nullopt);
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
  if (impl_->running) return true;
  impl_->error.reset();
  if (auto why = x11::unavailable_reason("划词自动翻译")) {
    impl_->error = *why;
    return false;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->wake = std::make_shared<WakePipe>();
  if (!impl_->wake->open()) {
    impl_->error = "无法开启划词自动翻译，请改用快捷键。";
    return false;
  }
  impl_->stop_flag = std::make_shared<std::atomic<bool>>(false);
  impl_->running = true;
  impl_->ready = false;
  impl_->thread = std::thread(run, impl_, impl_->stop_flag, impl_->wake);
  impl_->changed.wait_for(g, std::chrono::seconds(2), [&] { return impl_->ready; });
  return impl_->running && !impl_->error;
}

void SelectionWatcher::stop() {
  std::unique_lock<std::mutex> g(impl_->lock);
  if (impl_->stop_flag) impl_->stop_flag->store(true);
  if (impl_->wake) impl_->wake->signal();
  if (!impl_->thread.joinable()) return;
  bool ended = impl_->changed.wait_for(g, std::chrono::seconds(1), [&] { return !impl_->running; });
  g.unlock();
  if (ended)
    impl_->thread.join();
  else
    impl_->thread.detach();
}

bool SelectionWatcher::running() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->running;
}

std::optional<std::string> SelectionWatcher::error() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->error;
}

}  // namespace zemo::desktop
