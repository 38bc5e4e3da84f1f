/*
 * Starts processes in the program's child mode, follows them to their end and exchanges
 * length-prefixed messages over descriptors. Child::spawn prepares descriptors, signals and
 * session before the new image runs. Waiting, ending and destruction all go through
 * try_reap_locked(), which records the exit in reaped_ and status_ and must be called with lock_
 * held. send_message() builds on write_all(), and receive_message() on read_exact(), which gives
 * up at a deadline. bind_to_parent() is for the child's side.
 */
#include "desktop/platform/posix_child.h"

#include "common/platform/self.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zemo::desktop::posix {

using Clock = std::chrono::steady_clock;

namespace {

// Returns -1 where the headers or the kernel lack pidfd_open; wait_until() then polls in short
// steps and signal() falls back to the process id.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// The cast drops fractions, so one millisecond is added to avoid waking just short of the
// deadline: 7.6 ms left gives 8. Zero means time is up. The cap of 1000 means a poll that times
// out need not have reached the deadline, so callers loop.
int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1000));
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

std::string self_program() { return platform::self_image().string(); }

Child::~Child() {
  {
    // Scoped because kill_and_reap() takes lock_ itself, and a std::mutex cannot be locked twice
    // by one thread.
    std::lock_guard<std::mutex> g(lock_);
    try_reap_locked();
  }
  // With a zero bound the destructor hardly waits; a child still ending goes to the reaper thread.
  // If spawn() threw, pid_ is still -1 and kill_and_reap() returns at once.
  if (!reaped_) kill_and_reap(std::chrono::milliseconds(0));
  if (pidfd_ >= 0) ::close(pidfd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

std::shared_ptr<Child> Child::spawn(const std::string& program, const SpawnOptions& options) {
  std::shared_ptr<Child> c(new Child());
  int in[2] = {-1, -1};
  // Close-on-exec keeps our write end out of the child; if the child held a copy, close_stdin()
  // would never give it end of file.
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  int pass = options.pass_fd;
  int moved = -1;
  // dup2 onto the same number would keep close-on-exec: move it aside first.
  if (pass == 3) {
    moved = ::fcntl(pass, F_DUPFD_CLOEXEC, 10);
    pass = moved;
  }
  int in_read = in[0];
  // The file actions below set descriptors 0 to 3, so a read end that landed there, as happens
  // when the parent has them closed, moves to 10 or above.
  if (in_read >= 0 && in_read <= 3) {
    int m = ::fcntl(in_read, F_DUPFD_CLOEXEC, 10);
    ::close(in_read);
    in_read = m;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_read >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_read, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (pass >= 0) posix_spawn_file_actions_adddup2(&fa, pass, 3);
  // The directory changes before the program is executed, so a relative `program` would be looked
  // up from "/".
  if (options.new_session) posix_spawn_file_actions_addchdir_np(&fa, "/");

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so both are reset to keep the parent's
  // settings out of the child.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> args{program, PLATFORM_CHILD_ARGUMENT};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // argv points into the strings of `args`, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Only our duplicates are closed; the caller's pass_fd stays open. Dropping the read end lets a
  // write fail with EPIPE once the child has gone.
  if (moved >= 0) ::close(moved);
  if (in_read >= 0) ::close(in_read);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    if (in[1] >= 0) ::close(in[1]);
    throw std::system_error(rc, std::generic_category(), "无法启动子进程：" + program);
  }
  c->pid_ = pid;
  c->pidfd_ = open_pidfd(pid);
  c->stdin_fd_ = in[1];
  return c;
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Caller holds lock_. After a reap the process id may be reused, so reaped_ bars another waitpid.
// With ECHILD the status is lost and status_ stays -1.
bool Child::try_reap_locked() {
  if (reaped_ || pid_ <= 0) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode_status(st);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    reaped_ = true;
    return true;
  }
  return false;
}

bool Child::exited() {
  std::lock_guard<std::mutex> g(lock_);
  return try_reap_locked();
}

std::optional<int> Child::wait_until(Clock::time_point deadline, int wake_fd) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      // Checked before the deadline, so a child that has already exited yields its status even
      // when time is up.
      if (try_reap_locked()) return status_;
    }
    int timeout = poll_timeout(deadline);
    if (timeout == 0) return std::nullopt;
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
    // Without a pidfd (old kernels) the exit is polled for in small steps.
    if (pidfd_ < 0) timeout = std::min(timeout, 5);
    int k = ::poll(fds, n, timeout);
    if (k < 0 && errno != EINTR) return std::nullopt;
    // wake_fd was added last, hence n - 1. The final reap attempt lets an exit win over a
    // simultaneous wake.
    if (k > 0 && wake_fd >= 0 && fds[n - 1].revents) {
      std::lock_guard<std::mutex> g(lock_);
      if (try_reap_locked()) return status_;
      return std::nullopt;
    }
  }
}

void Child::signal(int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
    return;
  }
#endif
  // Holding lock_ stops another thread reaping between the check and kill(), which could free the
  // process id for reuse.
  std::lock_guard<std::mutex> g(lock_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

void Child::kill_and_reap(std::chrono::milliseconds bound) {
  if (exited()) return;
  signal(SIGKILL);
  if (wait_until(Clock::now() + bound)) return;
  std::lock_guard<std::mutex> g(lock_);
  if (try_reap_locked()) return;
  // SIGKILL cannot be refused: the end is only late. Reap it elsewhere.
  reaped_ = true;
  pid_t pid = pid_;
  // Captures the pid by value, as the Child may be destroyed before the thread ends.
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Bytes already in `out` count towards `want`, and those read stay there on failure. It never asks
// for more than is missing, so a following message remains in the descriptor.
bool read_exact(int fd, std::string& out, std::size_t want, Clock::time_point deadline) {
  char buf[16384];
  while (out.size() < want) {
    int timeout = poll_timeout(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, POLLIN, 0};
    int k = ::poll(&p, 1, timeout);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (k == 0) continue;
    std::size_t ask = std::min(sizeof buf, want - out.size());
    ssize_t r = ::read(fd, buf, ask);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (r == 0) return false;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  // A child that has gone must not end us with SIGPIPE: block it for this
  // thread and take back the one our write raised.
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigpending(&pending);
  // A SIGPIPE pending beforehand is not ours and must stay pending; only one raised by this write
  // is consumed, before the old mask returns.
  bool was_pending = sigismember(&pending, SIGPIPE);
  const char* p = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);
      }
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool send_message(int fd, const std::string& text) {
  unsigned char head[4];
  auto n = static_cast<std::uint32_t>(text.size());
  // Low byte first, whatever the machine: 258 bytes give 02 01 00 00.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<unsigned char>(n >> (8 * i));
  return write_all(fd, head, 4) && write_all(fd, text.data(), text.size());
}

std::optional<std::string> receive_message(int fd, Clock::time_point deadline, std::size_t max_size) {
  std::string head;
  if (!read_exact(fd, head, 4, deadline)) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  // Refused before any of the body is read. A length of zero is valid and gives an empty string,
  // not nullopt.
  if (n > max_size) return std::nullopt;
  std::string body;
  if (!read_exact(fd, body, n, deadline)) return std::nullopt;
  return body;
}

// Linux takes the thread that created the child as the parent here, so the child is killed when
// that thread ends. A `ppid` of zero or less skips the check.
void bind_to_parent(pid_t ppid) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the line above took effect.
  if (ppid > 0 && ::getppid() != ppid) ::_exit(1);
}

}  // namespace zemo::desktop::posix
