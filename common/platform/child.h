// A child process of ours joined to us by one duplex byte channel.
//
// The child gets the channel and nothing else of ours: its standard input
// and output are the null device (POSIX) or absent (Windows), so that they
// never mix with ours. On Windows it runs in a job object that kills it when
// our last handle to the job closes, which includes our own death; on POSIX
// the child side watches its parent (exit_with_parent).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zemo::platform {

// The program itself could not be started (missing, not executable, …).
class ChildLaunchError : public std::system_error {
 public:
  using std::system_error::system_error;
};

class PipedChild {
 public:
  enum class Wait { Readable, TimedOut, Woken };
  using Clock = std::chrono::steady_clock;

  // Runs `program` with the arguments `leading`…, the description of the
  // child's end of the channel (one argument, for open_child_channel),
  // `trailing`…. Arguments are UTF-8. Throws ChildLaunchError when the
  // program cannot be started, std::system_error when the channel cannot be
  // made.
  static std::shared_ptr<PipedChild> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& leading,
                                           const std::vector<std::string>& trailing);

  // Kills the child if it still runs, waits a little for it, closes the
  // channel.
  virtual ~PipedChild() = default;

  virtual bool alive() = 0;
  // All of `bytes`, or false (the child's end is closed).
  virtual bool send(std::string_view bytes) = 0;
  // Until there is something to read (data or the end of the channel), the
  // deadline passes, or wake() was called.
  virtual Wait wait_readable(Clock::time_point deadline) = 0;
  // > 0 bytes, 0 at the end of the channel.
  virtual long read_some(char* buffer, std::size_t size) = 0;
  // Makes every wait_readable return Woken, now and from then on. Safe from
  // any thread.
  virtual void wake() = 0;
  // Kills the child and waits at most `wait_ms` for it to end.
  virtual void terminate_and_wait(int wait_ms) = 0;
  // The process id, 0 when there is none.
  virtual long id() const = 0;
};

// The child's end, as the child sees it.
class ChildChannel {
 public:
  virtual ~ChildChannel() = default;  // closes it
  // > 0 bytes, 0 at the end of the channel or on failure.
  virtual long read_some(char* buffer, std::size_t size) = 0;
  virtual bool write_all(std::string_view bytes) = 0;
};

// The channel named by the argument PipedChild::start gave; nullptr when the
// argument names none.
std::unique_ptr<ChildChannel> open_child_channel(std::string_view description);

// An already open POSIX socket descriptor as a channel; nullptr where
// channels are not descriptors (Windows).
std::unique_ptr<ChildChannel> channel_from_descriptor(int fd);

// Ends this process (exit status 0) as soon as the process `parent` is gone,
// even while the rest of the process is busy.
void exit_with_parent(long parent);

}  // namespace zemo::platform
