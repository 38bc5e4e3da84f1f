// Child processes of our own program for the Linux integrations: started
// fresh from /proc/self/exe with a child-mode argument, waited on with firm
// bounds, ended through a pidfd so that a recycled process id is never hit.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zemo::desktop::posix {

// The argument that makes the program run a platform child instead of the
// client; the role follows it.
inline constexpr const char* PLATFORM_CHILD_ARGUMENT = "--zemo-platform-child";

// What starts a fresh copy of the running program: its running image, which
// stays this very program even after an upgrade replaced the file.
std::string self_program();

struct SpawnOptions {
  std::vector<std::string> args;  // after the program and the child-mode argument
  bool stdin_pipe = false;        // standard input from a pipe (stdin_fd) rather than /dev/null
  int pass_fd = -1;               // handed to the child as descriptor 3
  bool new_session = false;       // outlives our session's terminal signals
};

// One started child. Owned through shared_ptr so that a thread waiting on it
// and another ending it never race on a closed descriptor.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `program PLATFORM_CHILD_ARGUMENT args...`; throws std::system_error.
  static std::shared_ptr<Child> spawn(const std::string& program, const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  // Our end of the child's standard input (-1 when closed or absent).
  int stdin_fd() const { return stdin_fd_; }
  void close_stdin();

  // Waits until the child exits or `deadline`; the exit status (128 + signal
  // for a signal) once it has exited and been reaped, nullopt on time-out.
  // `wake_fd`, when given, ends the wait early as soon as it is readable.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline, int wake_fd = -1);
  std::optional<int> wait_for(std::chrono::milliseconds d) {
    return wait_until(std::chrono::steady_clock::now() + d);
  }
  // Whether the child has exited (reaps it when it has).
  bool exited();
  // Sends `sig` unless the child has already been reaped.
  void signal(int sig);
  // SIGKILL, then at most `bound` for it to end; a child still unreaped then
  // is handed to a reaper thread so that no zombie stays.
  void kill_and_reap(std::chrono::milliseconds bound);

 private:
  Child() = default;
  bool try_reap_locked();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  std::mutex lock_;
  bool reaped_ = false;
  int status_ = -1;
};

// Bounded read: reads from `fd` until `want` bytes arrived, end of file or
// `deadline`. Returns what arrived and whether the count was reached.
bool read_exact(int fd, std::string& out, std::size_t want, std::chrono::steady_clock::time_point deadline);
// Writes everything (retrying on EINTR); false on a broken pipe.
bool write_all(int fd, const void* data, std::size_t size);

// Length-prefixed text messages of the capture child.
bool send_message(int fd, const std::string& text);
std::optional<std::string> receive_message(int fd, std::chrono::steady_clock::time_point deadline,
                                           std::size_t max_size);

// In a child started by us: ends this process when the parent `ppid` goes.
void bind_to_parent(pid_t ppid);

}  // namespace zemo::desktop::posix
