/*
 * Keeps a mutex-guarded table of X connections in which Xlib's process-wide error callbacks record
 * what went wrong on each one. open_display adds an entry and the display deleter removes it;
 * ErrorTrap and connection_alive read it, and the event loops test it between steps so that a dead
 * connection ends them. Selection transfers are built on this in both directions:
 * convert_selection asks an owner for data and reads it from a property on the caller's window,
 * while TextOwner takes a selection and writes its text into the requestors' properties.
 */
#include "desktop/platform/x11_support.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/utf8.h"

namespace zemo::desktop::x11 {

namespace {

struct ConnectionState {
  // Number of ErrorTraps now open on the connection; on_error records a code only while this is
  // above 0.
  int trap_depth = 0;
  // 0 means no error, as X error codes start at 1. Nested traps share this value, so an inner
  // sync() also reports an error that the outer trap met before it.
  int first_error = 0;
  bool broken = false;
};

// The error callbacks take this lock and run inside Xlib calls such as XSync, so no Xlib call that
// can report an error may be made while holding it: the mutex is not recursive and the thread
// would block itself.
std::mutex g_lock;
std::map<Display*, ConnectionState> g_connections;
// The handlers that were in place before ours. They still serve connections that are not in the
// table, such as those opened by a toolkit in the same process.
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

// For a connection in the table the error ends here, recorded or not, so a failed request outside
// a trap passes silently. The inner block releases the lock before the previous handler runs,
// since that handler is foreign code and may do anything.
int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_connections.find(d);
    if (it != g_connections.end()) {
      if (it->second.trap_depth > 0 && it->second.first_error == 0) it->second.first_error = e->error_code;
      return 0;
    }
  }
  return g_previous_error ? g_previous_error(d, e) : 0;
}

int on_io_error(Display* d) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_connections.find(d);
    if (it != g_connections.end()) {
      it->second.broken = true;
      return 0;
    }
  }
  return g_previous_io ? g_previous_io(d) : 0;
}

// Called after the I/O error handler; returning (instead of exit) lets our
// loops notice the broken connection and end.
void on_io_exit(Display* d, void*) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_connections.find(d);
  if (it != g_connections.end()) it->second.broken = true;
}

// Xlib has one error handler per process, not per connection. Installing twice would save on_error
// as its own predecessor, and an error on an unlisted connection would then recurse without end;
// the once flag prevents that.
void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    g_previous_error = XSetErrorHandler(on_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
}

// XCheckIfEvent accepts a plain function and one opaque pointer, so the address of the
// std::function travels as that pointer and must stay valid during the call. Xlib holds its
// display lock meanwhile, so a matcher should look at the event only and make no Xlib calls.
Bool match_trampoline(Display*, XEvent* ev, XPointer arg) {
  auto* f = reinterpret_cast<const std::function<bool(const XEvent&)>*>(arg);
  return (*f)(*ev) ? True : False;
}

// Latin-1 bytes equal the first 256 Unicode code points, so each byte is appended as a code point:
// 0xE9 becomes C3 A9. Reading through unsigned char keeps 0xE9 at 233 instead of a negative
// number.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) utf8::append(out, c);
  return out;
}

// The loop has no increment because utf8::next moves i past the character it reads. U+00E9 becomes
// the single byte 0xE9, while a character from 0x100 up, such as 中, becomes '?'.
std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = utf8::next(s, i);
    out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  }
  return out;
}

struct PropertyValue {
  Atom type = None;
  int format = 0;
  std::string bytes;
  // Separates a failed request from a missing property: the latter is still a success in Xlib,
  // with type None and no bytes.
  bool ok = false;
};

// Reads (and deletes, when asked) a whole property; format-32 items come
// back from Xlib as longs and are narrowed to 32 bits here.
PropertyValue read_property(Display* d, Window w, Atom prop, bool remove) {
  PropertyValue v;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // The length is counted in 4-byte units and set far above a real property's size, so one request
  // fetches the whole value. That matters for removal too, as the server deletes the property only
  // when nothing of it is left unread.
  if (XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type, &format, &n,
                         &after, &data) != Success) {
    return v;
  }
  v.ok = true;
  v.type = type;
  v.format = format;
  if (data) {
    // n counts items, not bytes: three format-32 items give n = 3 and 12 bytes in the result. The
    // 16 and 32 bit values are stored in host byte order, which is how atoms_of and answer read
    // them back with memcpy.
    if (format == 8) {
      v.bytes.assign(reinterpret_cast<char*>(data), n);
    } else if (format == 16) {
      auto* s = reinterpret_cast<short*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        std::uint16_t x = static_cast<std::uint16_t>(s[i]);
        v.bytes.append(reinterpret_cast<char*>(&x), 2);
      }
    } else if (format == 32) {
      auto* l = reinterpret_cast<long*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        std::uint32_t x = static_cast<std::uint32_t>(l[i]);
        v.bytes.append(reinterpret_cast<char*>(&x), 4);
      }
    }
    XFree(data);
  }
  return v;
}

// Largest number of data bytes to put in one property write. Request sizes are in 4-byte units,
// and the extended size is 0 when the server lacks big requests. With 65535 units that is 262140
// bytes, less 1024 for the request's own fields gives 261116; larger servers are capped at 262144.
std::size_t chunk_limit(Display* d) {
  long units = XExtendedMaxRequestSize(d);
  if (units <= 0) units = XMaxRequestSize(d);
  std::size_t bytes = static_cast<std::size_t>(units) * 4;
  bytes = bytes > 1024 ? bytes - 1024 : 1024;
  return std::min<std::size_t>(bytes, 256 * 1024);
}

}  // namespace

std::optional<std::string> unavailable_reason(const std::string& what) {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  // Tested before DISPLAY because a Wayland session often sets DISPLAY as well, for its X
  // compatibility server, and would pass the second test.
  if (session && std::string_view(session) == "wayland")
    return "当前是 Wayland 会话，X11 程序看不到其他程序的键盘和鼠标，" + what + "无法使用；可从托盘选“翻译剪贴板”。";
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    return "当前会话没有 X11 显示（Wayland 会话或没有图形桌面），" + what + "无法使用；可从托盘选“翻译剪贴板”。";
  return std::nullopt;
}

// The table entry outlives XCloseDisplay because closing can still deliver errors, which on_error
// would otherwise hand to the previous handler. The lock is taken only after the close for the
// reason given at g_lock.
void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  XCloseDisplay(d);
  std::lock_guard<std::mutex> g(g_lock);
  g_connections.erase(d);
}

DisplayPtr open_display() {
  install_handlers_once();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Assigning a fresh state, not just inserting one, matters when Xlib returns an address used
    // by an earlier connection: an old broken flag must not carry over.
    g_connections[d] = ConnectionState{};
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return DisplayPtr(d);
}

WakePipe::~WakePipe() {
  for (int f : fd)
    if (f >= 0) ::close(f);
}

// Non-blocking, so signal() cannot hang on a full pipe; close-on-exec, so child processes do not
// inherit the ends. On failure the descriptors stay -1, which signal() and the destructor check.
// Call it once per object, as a second call would overwrite open descriptors.
bool WakePipe::open() { return ::pipe2(fd, O_CLOEXEC | O_NONBLOCK) == 0; }

void WakePipe::signal() {
  if (fd[1] < 0) return;
  char b = 1;
  // The result can be ignored: if the pipe is full, its read end is readable already and the
  // wake-up has been delivered.
  [[maybe_unused]] ssize_t r = ::write(fd[1], &b, 1);
}

// A connection missing from the table counts as dead, just like a broken one.
bool connection_alive(Display* d) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_connections.find(d);
  return it != g_connections.end() && !it->second.broken;
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  std::lock_guard<std::mutex> g(g_lock);
  auto& s = g_connections[d_];
  // Compares the depth before the increment, so only the outermost trap clears the old error; a
  // nested one must not wipe what the outer trap has still to report.
  if (s.trap_depth++ == 0) s.first_error = 0;
}

ErrorTrap::~ErrorTrap() {
  // Brings in the replies to requests made under this trap while it still counts. Without it a
  // late error could arrive under the next trap and be blamed on that one's requests.
  if (connection_alive(d_)) XSync(d_, False);
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_connections.find(d_);
  if (it != g_connections.end()) --it->second.trap_depth;
}

// A broken or unknown connection is reported as BadImplementation, so callers that compare with 0
// take their failure path. The entry is looked up after XSync because the connection may break
// during that very call.
int ErrorTrap::sync() {
  if (connection_alive(d_)) XSync(d_, False);
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_connections.find(d_);
  if (it == g_connections.end()) return BadImplementation;
  if (it->second.broken) return BadImplementation;
  return it->second.first_error;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::string atom_name(Display* d, Atom a) {
  if (a == None) return "";
  // Atoms passed in here can come from other clients and may not exist on the server; the trap
  // keeps the resulting error from the process and the name is then empty.
  ErrorTrap trap(d);
  char* n = XGetAtomName(d, a);
  std::string s = n ? n : "";
  if (n) XFree(n);
  return s;
}

bool wait_for_event(Display* d, Clock::time_point deadline, const std::function<bool(const XEvent&)>& match,
                    XEvent* out) {
  for (;;) {
    if (!connection_alive(d)) return false;
    // Searches the queue and takes in whatever the socket already holds. It runs before the
    // deadline test, so an event that is already there is found even when the deadline has passed.
    // The const_cast only fits the pointer type; the trampoline restores const.
    if (XCheckIfEvent(d, out, match_trampoline, reinterpret_cast<XPointer>(const_cast<std::function<bool(const XEvent&)>*>(&match))))
      return true;
    // Tested again because the search above reads from the socket and may be what discovers the
    // break.
    if (!connection_alive(d)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The remaining time was cut to whole milliseconds, so 1 is added: with 1.7 ms left, left is 1
    // and poll waits up to 2, instead of waking early and spinning. The cap of 1000 brings the
    // loop back to the liveness test at least once a second.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
  }
}

// InputOnly is enough, since the window is never drawn and serves only as an address for
// properties. PropertyChangeMask is essential: server_time and the chunked reading in
// convert_selection wait for PropertyNotify events on it.
Window make_transfer_window(Display* d) {
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                       CWEventMask, &a);
}

std::optional<SelectionData> convert_selection(Display* d, Window requestor, Atom selection, Atom target,
                                               Clock::time_point deadline, std::size_t max_bytes) {
  Atom prop = atom(d, "ZEMO_SELECTION");
  Atom incr = atom(d, "INCR");
  // Removes what an abandoned earlier transfer may have left, so that it cannot be read as the
  // answer to this request.
  XDeleteProperty(d, requestor, prop);
  XConvertSelection(d, selection, target, prop, requestor, CurrentTime);
  XFlush(d);
  XEvent ev;
  auto is_notify = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == requestor && e.xselection.selection == selection;
  };
  if (!wait_for_event(d, deadline, is_notify, &ev)) return std::nullopt;
  // An owner signals refusal by naming no property.
  if (ev.xselection.property == None) return std::nullopt;
  // Deleting while reading frees the property for the next request, and for an INCR answer the
  // deletion is also the signal that tells the owner to begin sending.
  PropertyValue v = read_property(d, requestor, prop, true);
  if (!v.ok) return std::nullopt;
  SelectionData out;
  if (v.type != incr) {
    out.type = v.type;
    out.format = v.format;
    out.bytes = std::move(v.bytes);
    if (out.bytes.size() > max_bytes) {
      out.bytes.resize(max_bytes);
      out.truncated = true;
    }
    return out;
  }
  // Incremental transfer: each deletion of the property asks for the next
  // chunk, and an empty chunk ends it.
  auto is_chunk = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == prop &&
           e.xproperty.state == PropertyNewValue;
  };
  XFlush(d);
  for (;;) {
    if (!wait_for_event(d, deadline, is_chunk, &ev)) return std::nullopt;
    PropertyValue c = read_property(d, requestor, prop, true);
    if (!c.ok) return std::nullopt;
    if (out.type == None) {
      out.type = c.type;
      out.format = c.format;
    }
    if (c.bytes.empty()) return out;
    out.bytes += c.bytes;
    if (out.bytes.size() >= max_bytes) {
      out.bytes.resize(max_bytes);
      out.truncated = true;
      return out;
    }
    XFlush(d);
  }
}

// An answer that is not format 32 gives an empty list. Twelve bytes give three atoms; a trailing
// piece shorter than 4 bytes is ignored. memcpy avoids assuming that the string's buffer is
// aligned for 32-bit reads.
std::vector<Atom> atoms_of(const SelectionData& data) {
  std::vector<Atom> out;
  if (data.format != 32) return out;
  for (std::size_t i = 0; i + 4 <= data.bytes.size(); i += 4) {
    std::uint32_t x;
    std::memcpy(&x, data.bytes.data() + i, 4);
    out.push_back(x);
  }
  return out;
}

namespace {
std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char
  // for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

bool is_text_target(const std::string& name) {
  static const char* const kText[] = {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain",
                                      "text/plain;charset=utf-8"};
  for (const char* t : kText)
    if (name == t) return true;
  // Only the charset form is matched without regard to case: "text/plain;charset=UTF-8" is
  // accepted, "Text/Plain" is not.
  return lower(name) == "text/plain;charset=utf-8";
}

bool is_bookkeeping_target(const std::string& name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS";
}

// Decides by the type the owner actually delivered, not by the target that was asked for, since a
// request for TEXT may be answered in another encoding.
std::optional<std::string> text_of(Display* d, const SelectionData& data) {
  if (data.format != 8) return std::nullopt;
  std::string type = atom_name(d, data.type);
  if (type == "UTF8_STRING" || type == "TEXT" || lower(type) == "text/plain;charset=utf-8" || type == "text/plain")
    return data.bytes;
  if (type == "STRING") return latin1_to_utf8(data.bytes);
  if (type == "COMPOUND_TEXT") {
    XTextProperty p{};
    p.value = reinterpret_cast<unsigned char*>(const_cast<char*>(data.bytes.data()));
    p.encoding = data.type;
    p.format = 8;
    p.nitems = data.bytes.size();
    char** list = nullptr;
    int count = 0;
    // Negative results are failures. A positive one counts characters that could not be converted,
    // and such a partly converted text is still accepted.
    if (Xutf8TextPropertyToTextList(d, &p, &list, &count) < Success || !list) return std::nullopt;
    std::string out;
    for (int i = 0; i < count; ++i) out += list[i];
    XFreeStringList(list);
    return out;
  }
  return std::nullopt;
}

// Appending zero bytes leaves the property's content alone but still makes the server send a
// PropertyNotify with its current time. The window must have PropertyChangeMask selected; without
// an event within 2 seconds the result is CurrentTime.
Time server_time(Display* d, Window w) {
  Atom prop = atom(d, "ZEMO_TIMESTAMP");
  unsigned char nothing = 0;
  XChangeProperty(d, w, prop, XA_STRING, 8, PropModeAppend, &nothing, 0);
  XFlush(d);
  XEvent ev;
  auto is_stamp = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop;
  };
  if (wait_for_event(d, Clock::now() + std::chrono::seconds(2), is_stamp, &ev)) return ev.xproperty.time;
  return CurrentTime;
}

// The connection is borrowed: the caller must keep it open for as long as this object is in use.
TextOwner::TextOwner(Display* d, Atom selection, std::string text)
    : d_(d), selection_(selection), text_(std::move(text)) {
  window_ = make_transfer_window(d_);
}

// A real timestamp is wanted here because answer() compares requests with it and the TIMESTAMP
// target reports it. The server ignores a claim older than the current owner's without an error,
// so success is learned by asking who owns the selection now.
bool TextOwner::acquire(Time time) {
  time_ = time == CurrentTime ? server_time(d_, window_) : time;
  XSetSelectionOwner(d_, selection_, window_, time_);
  return XGetSelectionOwner(d_, selection_) == window_;
}

// Writes the text in the requested form to the requestor's property and returns whether that
// worked; answer() turns false into a refusal. MULTIPLE has no branch here, so a MULTIPLE nested
// inside another one is refused and cannot recurse.
bool TextOwner::convert(Window requestor, Atom target, Atom property) {
  std::string name = atom_name(d_, target);
  ErrorTrap trap(d_);
  if (name == "TARGETS") {
    // Xlib expects format-32 data as an array of long even where long has 64 bits, so an array of
    // 32-bit values would be misread.
    std::vector<long> list;
    for (const char* t : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT",
                          "text/plain", "text/plain;charset=utf-8"})
      list.push_back(static_cast<long>(atom(d_, t)));
    XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    return trap.sync() == 0;
  }
  if (name == "TIMESTAMP") {
    long t = static_cast<long>(time_);
    XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                    1);
    return trap.sync() == 0;
  }
  Atom type = None;
  std::string bytes;
  if (name == "UTF8_STRING" || name == "TEXT" || name == "text/plain" || lower(name) == "text/plain;charset=utf-8") {
    // TEXT leaves the encoding to the owner, so the reply must name the encoding chosen; for the
    // other targets in this branch the type is the target itself.
    type = name == "TEXT" ? atom(d_, "UTF8_STRING") : target;
    bytes = text_;
  } else if (name == "STRING") {
    type = XA_STRING;
    bytes = utf8_to_latin1(text_);
  } else if (name == "COMPOUND_TEXT") {
    XTextProperty p{};
    char* list[1] = {const_cast<char*>(text_.c_str())};
    if (Xutf8TextListToTextProperty(d_, list, 1, XCompoundTextStyle, &p) < Success || !p.value) return false;
    type = p.encoding;
    bytes.assign(reinterpret_cast<char*>(p.value), p.nitems);
    XFree(p.value);
  } else {
    return false;
  }
  if (bytes.size() > chunk_limit(d_)) {
    long size = static_cast<long>(bytes.size());
    // Selected before the INCR property is written. The requestor starts the transfer by deleting
    // that property, and a deletion that came before this selection would go unseen, leaving the
    // transfer stuck.
    XSelectInput(d_, requestor, PropertyChangeMask);
    XChangeProperty(d_, requestor, property, atom(d_, "INCR"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    if (trap.sync() != 0) return false;
    // No text has been sent at this point; the bytes move into the record and continue_incr sends
    // them piece by piece as the requestor deletes the property.
    incr_.push_back(Incr{requestor, property, type, std::move(bytes), 0});
    return true;
  }
  XChangeProperty(d_, requestor, property, type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return trap.sync() == 0;
}

// The reply starts as a refusal, with property None, and names a property only once the data has
// been written without an X error. A SelectionNotify goes out either way, so the requestor need
// not wait for its own timeout.
void TextOwner::answer(const XSelectionRequestEvent& req) {
  XSelectionEvent ev{};
  ev.type = SelectionNotify;
  ev.display = d_;
  ev.requestor = req.requestor;
  ev.selection = req.selection;
  ev.target = req.target;
  ev.time = req.time;
  // Older clients may leave the property out; the convention is then to use the target atom as the
  // property's name.
  Atom property = req.property == None ? req.target : req.property;
  ev.property = None;
  // A request stamped before we became owner was meant for the previous owner and is refused.
  bool in_time = req.time == CurrentTime || req.time >= time_;
  if (in_time && req.selection == selection_) {
    if (req.target == atom(d_, "MULTIPLE")) {
      PropertyValue pairs = read_property(d_, req.requestor, property, false);
      if (pairs.ok && pairs.format == 32) {
        std::vector<long> out;
        // The property lists pairs of target and property atoms, 8 bytes per pair once narrowed:
        // 16 bytes mean two conversions, each written to its own property.
        for (std::size_t i = 0; i + 8 <= pairs.bytes.size(); i += 8) {
          std::uint32_t t, p;
          std::memcpy(&t, pairs.bytes.data() + i, 4);
          std::memcpy(&p, pairs.bytes.data() + i + 4, 4);
          bool ok = convert(req.requestor, t, p);
          out.push_back(static_cast<long>(t));
          out.push_back(ok ? static_cast<long>(p) : static_cast<long>(None));
        }
        ErrorTrap trap(d_);
        XChangeProperty(d_, req.requestor, property, pairs.type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
        if (trap.sync() == 0) ev.property = property;
      }
    } else if (convert(req.requestor, req.target, property)) {
      ev.property = property;
    }
  }
  // The requestor may have gone away by now, and sending to a destroyed window raises an X error
  // that must stay contained.
  ErrorTrap trap(d_);
  XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
  trap.sync();
}

void TextOwner::continue_incr(const XPropertyEvent& pe) {
  for (auto it = incr_.begin(); it != incr_.end(); ++it) {
    if (it->requestor != pe.window || it->property != pe.atom) continue;
    // With 600000 bytes and a limit of 262144 the writes are 262144, 262144, 75712 and finally 0
    // bytes. One write is made per deletion, so the requestor sets the pace.
    std::size_t n = std::min(chunk_limit(d_), it->data.size() - it->offset);
    ErrorTrap trap(d_);
    XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
    bool failed = trap.sync() != 0;
    // The empty chunk that ends the transfer has been written when n is 0.
    if (failed || n == 0) {
      if (!failed) XSelectInput(d_, it->requestor, NoEventMask);
      incr_.erase(it);
    } else {
      it->offset += n;
    }
    // The loop cannot go on after a match, because erase() has made the iterator invalid.
    return;
  }
}

void TextOwner::serve(int stop_fd) {
  for (;;) {
    if (!connection_alive(d_)) return;
    // The queue is emptied before polling because events Xlib has already read no longer make the
    // socket readable; poll would sleep while they wait.
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == SelectionClear && ev.xselectionclear.selection == selection_) return;
      if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) continue_incr(ev.xproperty);
      if (!connection_alive(d_)) return;
    }
    // The second entry is passed only when a stop descriptor was given. The one-second timeout
    // leads back to the liveness test even when nothing arrives.
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = stop_fd >= 0 ? 2 : 1;
    ::poll(fds, static_cast<nfds_t>(n), 1000);
    if (n == 2 && fds[1].revents) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Let Xlib see the broken connection through its own read.
      XPending(d_);
    }
  }
}

}  // namespace zemo::desktop::x11
