// What the X11 integrations share: opening a connection of their own, X
// errors caught per connection (the stock handlers end the process), a
// broken connection that ends loops instead of the program, and selection
// transfers in both directions (reading with INCR, serving with INCR).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace zemo::desktop::x11 {

using Clock = std::chrono::steady_clock;

// Why the X11 integrations cannot run in this session (no X display, or a
// Wayland session, whose programs an X client cannot watch); nullopt when a
// display is to be had. `what` names the integration in the message.
std::optional<std::string> unavailable_reason(const std::string& what);

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The stop signal of one run of an integration's thread: poll() its read
// end beside the connection. The run's thread keeps it alive, so a thread
// that outlived its stop bound never polls a descriptor reused since.
struct WakePipe {
  int fd[2] = {-1, -1};
  WakePipe() = default;
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe();
  bool open();
  void signal();
  int read_end() const { return fd[0]; }
};

// A connection of our own to $DISPLAY with our error handling, or null.
DisplayPtr open_display();
// False once the connection has broken (the X server went away).
bool connection_alive(Display* d);

// Collects the X errors of one connection from construction on.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to process everything sent so far and returns the
  // first error code since construction (0: none).
  int sync();

 private:
  Display* d_;
};

Atom atom(Display* d, const char* name);
std::string atom_name(Display* d, Atom a);

// Waits until an event that `match` accepts is queued (taking it out of the
// queue) or `deadline` passes. Other events stay queued.
bool wait_for_event(Display* d, Clock::time_point deadline, const std::function<bool(const XEvent&)>& match,
                    XEvent* out);

// An unmapped window of our own for selection transfers.
Window make_transfer_window(Display* d);

struct SelectionData {
  Atom type = None;
  int format = 0;
  std::string bytes;  // format 8: the bytes; format 32: one 32-bit value per 4 bytes
  bool truncated = false;
};

// Asks the owner of `selection` for `target` on `requestor` (which must have
// PropertyChangeMask for INCR) and reads the answer, at most about
// `max_bytes`. nullopt when the owner refuses or does not finish in time.
std::optional<SelectionData> convert_selection(Display* d, Window requestor, Atom selection, Atom target,
                                               Clock::time_point deadline, std::size_t max_bytes);

// The atoms of a TARGETS answer.
std::vector<Atom> atoms_of(const SelectionData& data);

// Text targets we can read and serve back exactly; and the bookkeeping
// targets every owner lists.
bool is_text_target(const std::string& name);
bool is_bookkeeping_target(const std::string& name);

// Converts an owner's answer to UTF-8 according to its type (UTF8_STRING,
// STRING as Latin-1, COMPOUND_TEXT); nullopt for other types.
std::optional<std::string> text_of(Display* d, const SelectionData& data);

// Owns a selection with a text and answers requests for it until another
// client takes the selection or the connection breaks (or `stop_fd` becomes
// readable). `time` is the ownership timestamp; a later owner wins.
// Returns false when ownership could not be had.
class TextOwner {
 public:
  TextOwner(Display* d, Atom selection, std::string text);
  bool acquire(Time time);
  // Serves until the selection is lost; returns when it is.
  void serve(int stop_fd = -1);

 private:
  void answer(const XSelectionRequestEvent& req);
  bool convert(Window requestor, Atom target, Atom property);
  void continue_incr(const XPropertyEvent& ev);

  Display* d_;
  Atom selection_;
  std::string text_;
  Window window_ = None;
  Time time_ = CurrentTime;
  struct Incr {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset;
  };
  std::vector<Incr> incr_;
};

// Milliseconds of the server clock from a fresh property change on `w`.
Time server_time(Display* d, Window w);

}  // namespace zemo::desktop::x11
