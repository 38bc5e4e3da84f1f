// Termination requests from outside the process: SIGTERM on POSIX; Ctrl+C,
// Ctrl+Break, closing the console or shutting down on Windows.
#pragma once

#include <atomic>
#include <memory>

namespace zemo::platform {

class TerminationWatch {
 public:
  // While the watch lives a request sets `flag` (which must outlive it) and
  // wakes wait_readable. Dispositions belong to the whole process, so only a
  // watch made on the main thread takes them; elsewhere it does nothing. On
  // POSIX SIGPIPE is ignored meanwhile, so that a closed output shows as a
  // failed write.
  explicit TerminationWatch(std::atomic<bool>& flag);
  ~TerminationWatch();  // puts back what was there before
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // True once `fd` has something to read (or is at its end), false when a
  // request arrived first. Where waiting is not possible it returns true at
  // once and the read itself blocks.
  bool wait_readable(int fd) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::atomic<bool>& flag_;
};

}  // namespace zemo::platform
