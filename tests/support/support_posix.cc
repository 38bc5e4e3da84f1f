// Running programs as real processes, on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "tests/support/support.h"

extern char** environ;

namespace zemo::test {

const char* const kExeSuffix = "";
const bool kNamesIgnoreCase = false;

// ZEMO_REQUIRE therefore skips nothing here.
const char* lacking(Facility) { return nullptr; }

// False also when something already exists at `p`.
bool make_fifo(const stdfs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

stdfs::path self_program() { return stdfs::read_symlink("/proc/self/exe"); }

// The final 1 makes setenv replace an existing value.
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

// Starts the child on three pipes, then feeds its input and collects both outputs in a single poll
// loop, so that neither side blocks on a full pipe while the other waits. The status is taken once
// the streams are done.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the new program; the copies dup2 makes do
  // not carry the flag. Without it the child would hold the write end of its own input and never
  // see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::system_error(errno, std::generic_category(), "pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Dropping the inherited entry leaves one value per name: with A=1 inherited and A=2 in
    // opt.env, the child gets only A=2.
    if (eq != std::string::npos && opt.env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : opt.env) envs.push_back(k + "=" + v);
  // These arrays point into argv and envs, which must stay unchanged until execve. They are built
  // before the fork so that the child need not allocate memory.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Status 126 means the directory could not be entered, 127 below that the program could not be
    // started. _exit leaves the parent's exit handlers and copied stdio buffers alone.
    if (opt.cwd && chdir(opt.cwd->c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // While the parent held a write end of out or err, reading that pipe would never reach its end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that has closed its input then fails with EPIPE instead of ending the test
  // program. The setting holds for the whole process and is not restored.
  signal(SIGPIPE, SIG_IGN);
  ProcessResult r;
  std::size_t written = 0;
  int infd = in[1];
  if (opt.input.empty()) {
    close(infd);
    infd = -1;
  } else {
    // A blocking write of a large input could hang while the child itself waits for its output to
    // be read.
    fcntl(infd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_seconds);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (infd >= 0) fds.push_back({infd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // Waits no longer than the time left, and at most a second per turn: 300 ms left gives 300,
    // 5000 left gives 1000.
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
    // After EINTR the revents fields are still 0, so the loop below does nothing and poll is tried
    // again.
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == infd) {
        ssize_t w = write(infd, opt.input.data() + written, opt.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Any other error, such as EPIPE, counts the rest as written, so the pipe is closed below
        // and the outputs are still collected.
        if (w < 0 && errno != EAGAIN) written = opt.input.size();
        if (written >= opt.input.size()) {
          close(infd);
          infd = -1;
        }
        continue;
      }
      ssize_t k = read(p.fd, buf, sizeof buf);
      // Zero is the end of the stream; an error is treated the same way.
      if (k <= 0) {
        (p.fd == out[0] ? out_open : err_open) = false;
      } else {
        (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
      }
    }
  }
  if (infd >= 0) close(infd);
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; an end by SIGKILL gives 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Sets up pipes and environment as run() does, but returns at once and leaves the input pipe
// blocking. A program that cannot be started does not throw here: the forked child exits with 127,
// which stop() reports.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::system_error(errno, std::generic_category(), "pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  if (pid_ > 0) stop(SIGKILL, 10000);
  close_input();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Returns when the pipe has taken all of `data`, so it can block while the child does not read.
// After close_input() it writes nothing.
void Child::write(const std::string& data) {
  std::size_t done = 0;
  while (in_ >= 0 && done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to child");
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Text is kept per stream over the life of the object and is not consumed: if an earlier call
// already read `stop`, the next call for it returns at once with everything so far.
std::string Child::read_until(const std::string& stop, int timeout_ms, bool from_stderr) {
  std::string& text = from_stderr ? err_text_ : out_text_;
  bool& open = from_stderr ? err_open_ : out_open_;
  const int fd = from_stderr ? err_ : out_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  // Searching the whole text also finds a `stop` that arrived split over two reads.
  while (open && text.find(stop) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t k = read(fd, buf, sizeof buf);
    if (k <= 0) open = false;
    else text.append(buf, static_cast<std::size_t>(k));
  }
  return text;
}

bool Child::pause() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
bool Child::resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

// waitpid has no timeout, so the child is polled every 5 ms until the deadline and then killed. A
// child that is already reaped gives -1.
int Child::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (sig != 0) kill(pid_, sig);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The system may reuse the number once the child is reaped; -1 keeps later calls and the
  // destructor from signalling another process.
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace zemo::test
