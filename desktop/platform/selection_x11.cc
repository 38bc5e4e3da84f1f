// The selection on X11: the PRIMARY selection (what is selected in any
// program, without touching the clipboard), read as UTF-8 in a freshly
// started child so that an owner that never answers cannot hold us.
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <X11/Xatom.h>
#include <fcntl.h>
#include <unistd.h>

#include "desktop/platform/posix_child.h"
#include "desktop/platform/posix_children.h"
#include "desktop/platform/rules.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

using Clock = std::chrono::steady_clock;

namespace {
// Enough bytes for CAPTURE_MAX_CHARS code points of any size.
constexpr std::size_t kMaxBytes = CAPTURE_MAX_CHARS * 4;
constexpr auto kChildEnd = std::chrono::milliseconds(300);

// One capture child: its standard input takes the question, descriptor 3
// gives the answer. Each capture has a child of its own, never reused.
struct CaptureChild {
  std::shared_ptr<posix::Child> child;
  int answer = -1;
  ~CaptureChild() {
    if (answer >= 0) ::close(answer);
    if (child) child->kill_and_reap(kChildEnd);
  }
};

std::unique_ptr<CaptureChild> spawn_capture_child() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  auto c = std::make_unique<CaptureChild>();
  c->answer = p[0];
  try {
    posix::SpawnOptions o;
    o.args = {"capture", std::to_string(::getpid())};
    o.stdin_pipe = true;
    o.pass_fd = p[1];
    c->child = posix::Child::spawn(posix::self_program(), o);
  } catch (...) {
    ::close(p[1]);
    return nullptr;
  }
  ::close(p[1]);
  return c;
}

// Starting the client program takes tens of milliseconds (its libraries),
// far more than the read itself: the child for the next capture is started
// when the last one ends and waits, idle, for its question.
std::mutex g_spare_lock;
std::unique_ptr<CaptureChild> g_spare;

// The question: the display to read from and the time budget.
std::optional<std::string> ask(CaptureChild& c, const std::string& display, std::chrono::milliseconds budget,
                               Clock::time_point deadline) {
  std::string question = display + "\n" + std::to_string(budget.count());
  bool sent = posix::send_message(c.child->stdin_fd(), question);
  c.child->close_stdin();
  if (!sent) return std::nullopt;
  return posix::receive_message(c.answer, deadline, kMaxBytes + 64);
}

}  // namespace

void prepare_capture_child() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  std::lock_guard<std::mutex> g(g_spare_lock);
  if (!g_spare || g_spare->child->exited()) g_spare = spawn_capture_child();
}

void release_capture_child() {
  std::unique_ptr<CaptureChild> spare;
  std::lock_guard<std::mutex> g(g_spare_lock);
  spare.swap(g_spare);
}

std::string capture_ui_automation(double timeout) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "";
  if (!(timeout > 0)) timeout = 0;
  auto budget = std::chrono::milliseconds(static_cast<long long>(std::min(timeout, 3600.0) * 1000));
  auto deadline = Clock::now() + budget;
  std::unique_ptr<CaptureChild> c;
  {
    std::lock_guard<std::mutex> g(g_spare_lock);
    c.swap(g_spare);
  }
  std::optional<std::string> message;
  if (c) {
    message = ask(*c, display, budget, deadline);
    // A waiting child can have been ended meanwhile (it goes with the thread
    // that started it); then a fresh one answers within the same bound.
    if (!message && Clock::now() < deadline && c->child->wait_for(std::chrono::milliseconds(100))) c.reset();
  }
  if (!c) {
    c = spawn_capture_child();
    if (c) message = ask(*c, display, budget, deadline);
  }
  c.reset();
  prepare_capture_child();
  return message ? cut_selection(*message) : "";
}

namespace posix {

// args: parent pid. Standard input: one message, "DISPLAY\nBUDGET_MS", when
// the capture is wanted (end of file: not wanted). The answer goes to fd 3.
int run_capture_child(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  bind_to_parent(static_cast<pid_t>(std::atol(args[0].c_str())));
  auto question = receive_message(0, Clock::time_point::max(), 4096);
  if (!question) return 0;
  auto nl = question->find('\n');
  if (nl == std::string::npos) return 2;
  ::setenv("DISPLAY", question->substr(0, nl).c_str(), 1);
  auto deadline = Clock::now() + std::chrono::milliseconds(std::atoll(question->c_str() + nl + 1));
  std::string text;
  if (auto d = x11::open_display()) {
    Display* dpy = d.get();
    if (XGetSelectionOwner(dpy, XA_PRIMARY) != None) {
      Window w = x11::make_transfer_window(dpy);
      auto data = x11::convert_selection(dpy, w, XA_PRIMARY, x11::atom(dpy, "UTF8_STRING"), deadline, kMaxBytes);
      // Old programs offer only Latin-1 text.
      if (!data) data = x11::convert_selection(dpy, w, XA_PRIMARY, XA_STRING, deadline, kMaxBytes);
      if (data)
        if (auto t = x11::text_of(dpy, *data)) text = std::move(*t);
    }
  }
  // A parent that has gone cannot be told; nothing else to do then.
  send_message(3, cut_selection(text));
  ::close(3);
  return 0;
}

}  // namespace posix
}  // namespace zemo::desktop
