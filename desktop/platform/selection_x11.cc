// The selection on X11: the PRIMARY selection (what is selected in any
// program, without touching the clipboard), read as UTF-8 in a freshly
// started child so that an owner that never answers cannot hold us.
#include <cmath>
#include <cstdlib>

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
}  // namespace

std::string capture_ui_automation(double timeout) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "";
  if (!(timeout > 0)) timeout = 0;
  auto budget = std::chrono::milliseconds(static_cast<long long>(std::min(timeout, 3600.0) * 1000));
  auto deadline = Clock::now() + budget;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  std::shared_ptr<posix::Child> child;
  try {
    posix::SpawnOptions o;
    o.args = {"capture", std::to_string(::getpid()), std::to_string(budget.count())};
    o.pass_fd = p[1];
    child = posix::Child::spawn(posix::self_program(), o);
  } catch (...) {
    ::close(p[0]);
    ::close(p[1]);
    return "";
  }
  ::close(p[1]);
  auto message = posix::receive_message(p[0], deadline, kMaxBytes + 64);
  ::close(p[0]);
  child->kill_and_reap(kChildEnd);
  return message ? cut_selection(*message) : "";
}

namespace posix {

// args: parent pid, time budget in milliseconds. The answer goes to fd 3.
int run_capture_child(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  bind_to_parent(static_cast<pid_t>(std::atol(args[0].c_str())));
  auto deadline = Clock::now() + std::chrono::milliseconds(std::atoll(args[1].c_str()));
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
