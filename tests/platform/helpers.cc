/*
 * Starts programs for the tests and polls for what they bring about. `sh` runs a command to its
 * end, while `Background` spawns a program and holds its pid, its pipe ends and any output read
 * but not yet returned, until `stop` or the destructor ends it. The window lookup and the drag are
 * shell commands repeated inside `wait_until`, since other programs act in their own time.
 */
#include "helpers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

extern char** environ;

namespace zemo::test {

using Clock = std::chrono::steady_clock;

// The condition is tested before the clock, so it runs at least once even with a zero limit. A
// slow `done` is not interrupted and can overrun the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string sh(const std::string& command, int* status) {
  RunOptions o;
  o.timeout_seconds = 60;
  auto r = run({"/bin/sh", "-c", command}, o);
  if (status) *status = r.status;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

Background::Background(const std::vector<std::string>& argv, bool pipe_stdio) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_stdio) {
    // Close-on-exec keeps the parent's ends out of the children. If the program inherited the
    // write end of its own input, `close_stdin` would never give it an end of file. The dup2
    // actions below leave descriptors 0 and 1 open in it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group numbered like its pid, so `stop` can signal
  // `-pid_` and also reach what a shell started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> a;
  for (auto& s : copy) a.push_back(s.data());
  a.push_back(nullptr);
  int rc = posix_spawnp(&pid_, a[0], &fa, &attr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pipe_stdio) {
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Background::Background(Background&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), buffered_(std::move(o.buffered_)), reaped_(o.reaped_) {
  // The moved-from object must not signal the program or close the pipes when it is destroyed.
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
}

Background::~Background() {
  stop();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Background::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // `exited` also reaps the program, so a normal end leaves no zombie. Past five seconds SIGKILL
  // follows, and the wait can then block.
  if (!wait_until([&] { return exited(); }, std::chrono::seconds(5))) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    reaped_ = true;
  }
}

bool Background::exited() {
  if (reaped_ || pid_ <= 0) return true;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void Background::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> Background::read_line(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      // Bytes after the line break stay for the next call: a read of "ok\ncopy\n" returns "ok" now
      // and "copy" next time without touching the pipe.
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of file an unfinished last line is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

unsigned long find_window(const std::string& title, std::chrono::milliseconds limit) {
  unsigned long id = 0;
  wait_until(
      [&] {
        std::string out = sh("xdotool search --name '^" + title + "$' 2>/dev/null | head -n1");
        if (out.empty()) return false;
        id = std::stoul(out);
        return true;
      },
      limit);
  return id;
}

bool select_first_line(unsigned long id, const std::string& expect) {
  std::string w = std::to_string(id);
  return wait_until(
      [&] {
        std::string x = sh("xwininfo -id " + w + " 2>/dev/null | awk '/Absolute upper-left X/{print $4}'");
        std::string y = sh("xwininfo -id " + w + " 2>/dev/null | awk '/Absolute upper-left Y/{print $4}'");
        if (x.empty() || y.empty()) return false;
        // Starts slightly inside the corner: a window at 60, 60 is dragged from 62, 68 to 462, 68.
        int x0 = std::stoi(x) + 2, y0 = std::stoi(y) + 8;
        sh("xdotool windowactivate --sync " + w + " mousemove --sync " + std::to_string(x0) + " " +
           std::to_string(y0) + " mousedown 1 mousemove --sync " + std::to_string(x0 + 400) + " " +
           std::to_string(y0) + " mouseup 1");
        return sh("xclip -o -selection primary 2>/dev/null").find(expect) != std::string::npos;
      },
      std::chrono::seconds(20));
}

std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  // The kernel lists children under the thread that created them, so every thread is visited.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t p;
    while (in >> p) {
      // A zombie is no longer running.
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The program name in parentheses may itself contain spaces or ")", so the state letter is
      // found from the last one.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace zemo::test
