// The copy fallback on X11: Ctrl+C through XTEST to the focused window, the
// new CLIPBOARD text read, and the earlier clipboard put back when it was
// nothing or text alone and nobody else has written since. XFixes owner
// events play the part of a clipboard sequence number, and the ownership
// time stamps let the X server itself refuse a restore over a later change.
#include <cstdlib>
#include <thread>

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/utf8.h"
#include "desktop/platform/clipboard_copy.h"
#include "desktop/platform/posix_child.h"
#include "desktop/platform/posix_children.h"
#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr auto kKeyReleaseWait = milliseconds(1000);
constexpr auto kOwnerAnswer = milliseconds(1000);
// Event-driven, so an answering program costs only its own time; the bound
// is for programs that ignore Ctrl+C.
constexpr auto kCopyWait = milliseconds(500);
constexpr auto kKeeperReady = milliseconds(2000);
constexpr std::size_t kMaxClipboardBytes = 16u << 20;

std::string repaired_and_trimmed(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) utf8::append(text, utf8::next(raw, i));
  return std::string(utf8::strip(text));
}

bool keys_held(Display* d, const std::vector<KeyCode>& codes) {
  char keys[32];
  XQueryKeymap(d, keys);
  for (KeyCode c : codes)
    if (c && (keys[c / 8] & (1 << (c % 8)))) return true;
  return false;
}

struct Snapshot {
  bool empty = true;  // no owner, or an owner that offers nothing
  std::string text;
};

// What the clipboard holds, when it is nothing or text alone; nullopt when it
// holds anything else or its owner does not tell in time.
std::optional<Snapshot> snapshot(Display* d, Window w, Atom clipboard) {
  if (XGetSelectionOwner(d, clipboard) == None) return Snapshot{};
  auto targets = x11::convert_selection(d, w, clipboard, x11::atom(d, "TARGETS"), Clock::now() + kOwnerAnswer, 1 << 16);
  if (!targets) return std::nullopt;
  std::vector<std::string> names;
  for (Atom a : x11::atoms_of(*targets)) names.push_back(x11::atom_name(d, a));
  bool text = false;
  for (const auto& n : names) {
    if (x11::is_text_target(n))
      text = true;
    else if (!x11::is_bookkeeping_target(n))
      return std::nullopt;
  }
  if (!text) return Snapshot{};
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "COMPOUND_TEXT", "STRING", "TEXT", "text/plain"}) {
    if (std::find(names.begin(), names.end(), t) == names.end()) continue;
    auto data = x11::convert_selection(d, w, clipboard, x11::atom(d, t), Clock::now() + kOwnerAnswer, kMaxClipboardBytes);
    if (!data || data->truncated) return std::nullopt;
    auto s = x11::text_of(d, *data);
    if (!s) continue;
    return Snapshot{false, std::move(*s)};
  }
  // It claims text but gives none: it cannot be put back exactly.
  return std::nullopt;
}

std::optional<std::string> read_text(Display* d, Window w, Atom clipboard) {
  auto targets = x11::convert_selection(d, w, clipboard, x11::atom(d, "TARGETS"), Clock::now() + kOwnerAnswer, 1 << 16);
  std::vector<std::string> names;
  if (targets)
    for (Atom a : x11::atoms_of(*targets)) names.push_back(x11::atom_name(d, a));
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "COMPOUND_TEXT", "STRING", "TEXT", "text/plain"}) {
    // An owner that does not list its targets is still asked for UTF-8.
    if (targets && std::find(names.begin(), names.end(), t) == names.end()) continue;
    auto data = x11::convert_selection(d, w, clipboard, x11::atom(d, t), Clock::now() + kOwnerAnswer, kMaxClipboardBytes);
    if (!data) continue;
    if (auto s = x11::text_of(d, *data)) return s;
  }
  return std::nullopt;
}

bool is_owner_event(const XEvent& e, int fixes_event) {
  return e.type == fixes_event + XFixesSelectionNotify;
}

// Hands the earlier text to a keeper process that owns CLIPBOARD from
// `time` on and serves it until another program takes the clipboard; our
// own process may end long before that.
bool restore_text(const std::string& text, Time time) {
  int ack[2];
  if (::pipe2(ack, O_CLOEXEC) != 0) return false;
  std::shared_ptr<posix::Child> keeper;
  try {
    posix::SpawnOptions o;
    o.args = {"clipboard-keeper", std::to_string(time)};
    o.stdin_pipe = true;
    o.pass_fd = ack[1];
    o.new_session = true;
    keeper = posix::Child::spawn(posix::self_program(), o);
  } catch (...) {
    ::close(ack[0]);
    ::close(ack[1]);
    return false;
  }
  ::close(ack[1]);
  bool written = posix::write_all(keeper->stdin_fd(), text.data(), text.size());
  keeper->close_stdin();
  std::string answer;
  bool ok = written && posix::read_exact(ack[0], answer, 1, Clock::now() + kKeeperReady) && answer == "1";
  ::close(ack[0]);
  if (!ok) keeper->kill_and_reap(milliseconds(300));
  // The keeper lives on; a reaper collects it when it ends.
  std::thread([keeper] { keeper->wait_until(Clock::time_point::max()); }).detach();
  return ok;
}

}  // namespace

std::optional<std::string> copy_fallback_unavailable() {
  if (auto why = x11::unavailable_reason("模拟复制取词")) return why;
  auto d = x11::open_display();
  if (!d) return std::string("无法连接 X11 显示，模拟复制取词无法使用。");
  int a, b, c, e;
  if (!XTestQueryExtension(d.get(), &a, &b, &c, &e)) return std::string("X11 显示不支持 XTEST，模拟复制取词无法使用。");
  if (!XFixesQueryExtension(d.get(), &a, &b)) return std::string("X11 显示不支持 XFixes，模拟复制取词无法使用。");
  return std::nullopt;
}

std::string copy_selection_with_clipboard_protection(NativeWindow window) {
  if (window == 0 || x11::unavailable_reason("")) return "";
  x11::DisplayPtr display = x11::open_display();
  if (!display) return "";
  Display* d = display.get();
  auto window_alive = [&] {
    x11::ErrorTrap trap(d);
    XWindowAttributes a;
    Status ok = XGetWindowAttributes(d, static_cast<Window>(window), &a);
    return trap.sync() == 0 && ok != 0;
  };
  if (!window_alive()) return "";
  int fixes_event, fixes_error, xt_event, xt_error, xt_major, xt_minor;
  if (!XFixesQueryExtension(d, &fixes_event, &fixes_error)) return "";
  int fmaj = 1, fmin = 0;
  XFixesQueryVersion(d, &fmaj, &fmin);
  if (!XTestQueryExtension(d, &xt_event, &xt_error, &xt_major, &xt_minor)) return "";

  // Let go of the hotkey first: Ctrl+C with Alt still down is another key.
  std::vector<KeyCode> hotkey_keys;
  for (KeySym s : {XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_t, XK_grave})
    hotkey_keys.push_back(XKeysymToKeycode(d, s));
  auto wait_until = Clock::now() + kKeyReleaseWait;
  while (keys_held(d, hotkey_keys)) {
    if (Clock::now() >= wait_until) return "";
    std::this_thread::sleep_for(milliseconds(10));
  }

  Atom clipboard = x11::atom(d, "CLIPBOARD");
  Window w = x11::make_transfer_window(d);
  XFixesSelectSelectionInput(d, w, clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  auto before = snapshot(d, w, clipboard);
  if (!before) return "";
  if (!window_alive()) return "";

  // Only owner changes after the keys count.
  XEvent ev;
  while (XCheckIfEvent(d, &ev, [](Display*, XEvent*, XPointer) { return True; }, nullptr)) {
  }
  (void)fixes_error;
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  KeyCode c = XKeysymToKeycode(d, XK_c);
  if (!ctrl || !c) return "";
  XTestFakeKeyEvent(d, ctrl, True, 0);
  XTestFakeKeyEvent(d, c, True, 0);
  XTestFakeKeyEvent(d, c, False, 0);
  XTestFakeKeyEvent(d, ctrl, False, 0);
  XSync(d, False);

  auto owner_event = [&](const XEvent& e) { return is_owner_event(e, fixes_event); };
  if (!x11::wait_for_event(d, Clock::now() + kCopyWait, owner_event, &ev)) return "";
  auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
  if (n->subtype != XFixesSetSelectionOwnerNotify || n->owner == None) return "";
  Window copy_owner = n->owner;
  Time copy_time = n->selection_timestamp;

  auto text = read_text(d, w, clipboard);

  // Anybody who wrote after the copy keeps the clipboard.
  XSync(d, False);
  bool changed = XCheckIfEvent(
      d, &ev,
      [](Display*, XEvent* e, XPointer arg) { return is_owner_event(*e, *reinterpret_cast<int*>(arg)) ? True : False; },
      reinterpret_cast<XPointer>(&fixes_event));
  if (!changed && XGetSelectionOwner(d, clipboard) == copy_owner) {
    if (before->empty) {
      // A later owner's time stamp makes the server ignore this.
      XSetSelectionOwner(d, clipboard, None, copy_time);
      XSync(d, False);
    } else {
      restore_text(before->text, copy_time);
    }
  }
  return text ? repaired_and_trimmed(*text) : "";
}

namespace posix {

// args: the ownership time stamp. Standard input: the text. Descriptor 3:
// one byte, "1" once the clipboard is ours, "0" when it cannot be had.
int run_clipboard_keeper(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  Time time = static_cast<Time>(std::strtoul(args[0].c_str(), nullptr, 10));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(0, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, static_cast<std::size_t>(r));
  }
  x11::DisplayPtr display = x11::open_display();
  if (!display) {
    write_all(3, "0", 1);
    return 1;
  }
  x11::TextOwner owner(display.get(), x11::atom(display.get(), "CLIPBOARD"), std::move(text));
  bool ok = owner.acquire(time);
  write_all(3, ok ? "1" : "0", 1);
  ::close(3);
  if (!ok) return 1;
  owner.serve();
  return 0;
}

}  // namespace posix
}  // namespace zemo::desktop
