// What the desktop integration tests share: bounded waits, shell commands on
// the private desktop, and background programs that end with the test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zemo::test {

// Polls `done` until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `/bin/sh -c command` to its end (at most 60 s); its standard output
// without the trailing line break.
std::string sh(const std::string& command, int* status = nullptr);

// A program started in the background (its own process group), ended with
// SIGTERM when the object goes.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, bool pipe_stdio = false);
  static Background shell(const std::string& command) { return Background({"/bin/sh", "-c", "exec " + command}); }
  Background(Background&& o) noexcept;
  Background& operator=(Background&&) = delete;
  ~Background();
  pid_t pid() const { return pid_; }
  // One line of its standard output (with pipe_stdio), or nullopt after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close_stdin();
  bool exited();
  void stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// The test binary itself (for its helper modes).
std::string self_exe();

// The X window id of the first window whose name is `title`, or 0.
unsigned long find_window(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Drags across the first text line of the terminal window `id` until
// PRIMARY holds something containing `expect` (the window may still be
// placed or drawn when the first try is made).
bool select_first_line(unsigned long id, const std::string& expect);

// The direct children of this process still running.
std::vector<pid_t> live_children();

}  // namespace zemo::test
