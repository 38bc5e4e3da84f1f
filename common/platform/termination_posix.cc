/*
 * Turns SIGTERM into a flag plus a byte on a self-pipe, so a request that lands between testing
 * the flag and going to sleep still wakes the poll. The constructor fills the two globals before
 * it installs the handler, and the destructor puts the old dispositions back before it clears
 * them. wait_readable polls the caller's descriptor together with the pipe's read end.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/termination.h"

namespace zemo::platform {

namespace {

std::atomic<bool>* g_flag = nullptr;
int g_wake_fd = -1;  // write end of the self-pipe the handler pokes

extern "C" void on_sigterm(int) {
  if (g_flag) g_flag->store(true);
  if (g_wake_fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t r = ::write(g_wake_fd, &b, 1);
  }
}

// On Linux the main thread's id equals the process id.
bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace

struct TerminationWatch::State {
  int wake[2] = {-1, -1};
  struct sigaction old_term {};
  struct sigaction old_pipe {};
};

TerminationWatch::TerminationWatch(std::atomic<bool>& flag) : flag_(flag) {
  if (!on_main_thread()) return;
  auto s = std::make_unique<State>();
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_flag = &flag;
  g_wake_fd = s->wake[1];
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, &s->old_term);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &s->old_pipe);
  state_ = std::move(s);
}

TerminationWatch::~TerminationWatch() {
  if (!state_) return;
  ::sigaction(SIGTERM, &state_->old_term, nullptr);
  ::sigaction(SIGPIPE, &state_->old_pipe, nullptr);
  g_wake_fd = -1;
  g_flag = nullptr;
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

bool TerminationWatch::wait_readable(int fd) const {
  if (!state_) return true;
  for (;;) {
    // Nothing drains the pipe, so after one request later polls return at once too.
    pollfd fds[2] = {{fd, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) {
      if (flag_.load()) return false;
      continue;
    }
    return !flag_.load();
  }
}

}  // namespace zemo::platform
