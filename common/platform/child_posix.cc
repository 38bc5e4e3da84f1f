/*
 * Runs a child process over a Unix socket pair and provides the child's side of the same channel.
 * start() makes the sockets and the wake pipe, spawns the program with its end on a fixed
 * descriptor, and returns a PosixChild that owns our end. The owner then sends, waits with
 * wait_readable() and reads; wake() interrupts the wait through the pipe. The process is reaped
 * under one mutex shared by alive(), terminate_and_wait() and the destructor, so its pid is not
 * signalled after it has been collected.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <algorithm>
#include <thread>

#include "common/platform/child.h"

// POSIX leaves this declaration to the program; start() passes it on so that the child inherits
// our environment.
extern char** environ;

namespace zemo::platform {

namespace {

using Clock = PipedChild::Clock;

class PosixChild final : public PipedChild {
 public:
  // These stay at -1 until start() fills them in, and the destructor skips what is unset, so an
  // object abandoned halfway through start() cleans up correctly.
  pid_t pid = -1;
  int fd = -1;
  int wake_pipe[2] = {-1, -1};

  ~PosixChild() override {
    terminate_and_wait(2000);
    {
      // Last resort so that no zombie remains.
      std::lock_guard<std::mutex> g(reap_lock_);
      // The pid check matters: kill() with -1 would signal every process we are allowed to signal.
      // The lock sits in its own block because terminate_and_wait() takes the same non-recursive
      // mutex.
      if (!reaped_ && pid > 0) {
        ::kill(pid, SIGKILL);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    if (fd >= 0) ::close(fd);
    if (wake_pipe[0] >= 0) ::close(wake_pipe[0]);
    if (wake_pipe[1] >= 0) ::close(wake_pipe[1]);
  }

  bool alive() override {
    std::lock_guard<std::mutex> g(reap_lock_);
    if (reaped_ || pid <= 0) return false;
    int st;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child left to collect, so it counts as ended too.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      return false;
    }
    return true;
  }

  bool send(std::string_view line) override {
    std::size_t off = 0;
    while (off < line.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // our process. A partial send is continued from off.
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  Wait wait_readable(Clock::time_point deadline) override {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      // Each poll lasts at most a second, which keeps a distant deadline within int; the loop then
      // works out the remaining time again.
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
      // A failed poll is reported as readable so that the caller goes on to read_some() and meets
      // the failure there.
      if (n < 0 && errno != EINTR) return Wait::Readable;
      if (n <= 0) continue;
      // Checked before the data, so a wake wins when both are ready. The byte is never read out,
      // which keeps later polls returning Woken.
      if (fds[1].revents) return Wait::Woken;
      if (fds[0].revents) return Wait::Readable;
    }
  }

  long read_some(char* buf, std::size_t n) override {
    for (;;) {
      // Errors are folded into 0, so the caller sees a broken channel as its end.
      ssize_t k = ::read(fd, buf, n);
      if (k < 0 && errno == EINTR) continue;
      return k < 0 ? 0 : static_cast<long>(k);
    }
  }

  void wake() override {
    char b = 1;
    // The pipe is non-blocking: if it is already full the write fails at once, and the bytes in it
    // are wake-up enough.
    [[maybe_unused]] ssize_t r = ::write(wake_pipe[1], &b, 1);
  }

  void terminate_and_wait(int wait_ms) override {
    // Held during the whole wait, so alive() on another thread can block for up to wait_ms.
    std::lock_guard<std::mutex> g(reap_lock_);
    if (reaped_ || pid <= 0) return;
    ::kill(pid, SIGKILL);
    auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      int st;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        return;
      }
      // Giving up leaves reaped_ false, so a later call or the destructor can still collect the
      // process.
      if (Clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  long id() const override { return pid; }

 private:
  std::mutex reap_lock_;
  bool reaped_ = false;
};

// Takes ownership of the descriptor, which must be a socket because write_all() uses send().
class SocketChannel final : public ChildChannel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { ::close(fd_); }

  long read_some(char* b, std::size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, b, n);
      if (k < 0 && errno == EINTR) continue;
      return k < 0 ? 0 : static_cast<long>(k);
    }
  }

  bool write_all(std::string_view s) override {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// The child's end arrives as this descriptor.
constexpr int kChildEnd = 3;

}  // namespace

// The child's end is closed here after spawning whether or not that worked; a copy kept open would
// stop us from ever seeing the end of the channel.
std::shared_ptr<PipedChild> PipedChild::start(const std::filesystem::path& program,
                                              const std::vector<std::string>& leading,
                                              const std::vector<std::string>& trailing) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  // Owns sv[0] from the next line on, so the throws below need not close it.
  auto c = std::make_shared<PosixChild>();
  c->fd = sv[0];
  if (::pipe2(c->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(sv[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  // dup2 onto itself would keep the close-on-exec flag, so move the child's
  // end out of the way first.
  int child_end = sv[1];
  if (child_end == kChildEnd) {
    child_end = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy, so this end survives the exec while the original
  // closes.
  posix_spawn_file_actions_adddup2(&fa, child_end, kChildEnd);
  std::string prog = program.string();
  std::vector<std::string> args{prog};
  args.insert(args.end(), leading.begin(), leading.end());
  args.push_back(std::to_string(kChildEnd));
  args.insert(args.end(), trailing.begin(), trailing.end());
  std::vector<char*> argv;
  // The pointers lead into args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(child_end);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) throw ChildLaunchError(rc, std::generic_category(), prog);
  c->pid = pid;
  return c;
}

std::unique_ptr<ChildChannel> open_child_channel(std::string_view description) {
  // The parent may go while we write; that is an error to see, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return channel_from_descriptor(static_cast<int>(std::strtol(std::string(description).c_str(), nullptr, 10)));
}

std::unique_ptr<ChildChannel> channel_from_descriptor(int fd) { return std::make_unique<SocketChannel>(fd); }

void exit_with_parent(long parent) {
  std::thread([parent] {
    for (;;) {
      // When the parent ends, this process is handed to another one and getppid() changes; a
      // parent already gone is caught on the first pass. _Exit skips destructors and exit
      // handlers, so busy threads cannot delay the end.
      if (static_cast<long>(::getppid()) != parent) std::_Exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
}

}  // namespace zemo::platform
