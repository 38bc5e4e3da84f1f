#include "offline/client.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/json_write.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace zemo {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path current_program() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return std::filesystem::path(buf);
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

}  // namespace

// One child process and the parent's end of its pipe. Owned through
// shared_ptr: a request in flight keeps its own reference, so stopping the
// child from another thread never closes a handle that is being waited on;
// the handles close when the last reference goes.
struct InferenceClient::Child {
  enum class Wait { Readable, TimedOut, Woken };

#ifdef _WIN32
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE to_child = nullptr;    // parent writes
  HANDLE from_child = nullptr;  // parent reads
  HANDLE wake = nullptr;        // manual-reset event set by stop()
#else
  pid_t pid = -1;
  int fd = -1;
  int wake[2] = {-1, -1};
  std::mutex reap_lock;
  bool reaped = false;
#endif
  std::string buffer;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

#ifdef _WIN32
  ~Child() {
    terminate_and_wait(0);
    for (HANDLE h : {to_child, from_child, wake, process, job})
      if (h) CloseHandle(h);
  }

  static std::shared_ptr<Child> start(const std::filesystem::path& program, const std::string& root) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE c_read = nullptr, p_write = nullptr, p_read = nullptr, c_write = nullptr;
    if (!CreatePipe(&c_read, &p_write, &sa, 0) || !CreatePipe(&p_read, &c_write, &sa, 0))
      throw std::runtime_error("无法创建推理进程的管道。");
    // Only the child's ends are inheritable.
    SetHandleInformation(p_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(p_read, HANDLE_FLAG_INHERIT, 0);
    auto c = std::make_shared<Child>();
    c->to_child = p_write;
    c->from_child = p_read;
    c->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c->job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(c->job, JobObjectExtendedLimitInformation, &info, sizeof info);

    auto quote = [](const std::wstring& a) {
      std::wstring q = L"\"";
      std::size_t backslashes = 0;
      for (wchar_t ch : a) {
        if (ch == L'\\') {
          ++backslashes;
          continue;
        }
        if (ch == L'"') q.append(backslashes * 2 + 1, L'\\');
        else q.append(backslashes, L'\\');
        backslashes = 0;
        q.push_back(ch);
      }
      q.append(backslashes * 2, L'\\');
      q.push_back(L'"');
      return q;
    };
    std::wstring wroot = std::filesystem::path(std::u8string(root.begin(), root.end())).wstring();
    std::wstring cmd = quote(program.wstring()) + L" " + quote(L"--zemo-inference-child") + L" " +
                       std::to_wstring(reinterpret_cast<std::uintptr_t>(c_read)) + L":" +
                       std::to_wstring(reinterpret_cast<std::uintptr_t>(c_write)) + L" " +
                       std::to_wstring(GetCurrentProcessId()) + L" " + quote(wroot);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    HANDLE inherit[2] = {c_read, c_write};
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr,
                             &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
    CloseHandle(c_read);
    CloseHandle(c_write);
    if (!ok) throw std::runtime_error("无法启动推理进程。");
    // In the job before it runs a single instruction: it dies with us.
    AssignProcessToJobObject(c->job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    c->process = pi.hProcess;
    return c;
  }

  bool alive() { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

  bool send(const std::string& line) {
    DWORD off = 0;
    while (off < line.size()) {
      DWORD n = 0;
      if (!WriteFile(to_child, line.data() + off, static_cast<DWORD>(line.size() - off), &n, nullptr)) return false;
      off += n;
    }
    return true;
  }

  Wait wait_readable(Clock::time_point deadline) {
    for (;;) {
      if (WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return Wait::Woken;
      DWORD avail = 0;
      if (!PeekNamedPipe(from_child, nullptr, 0, nullptr, &avail, nullptr)) return Wait::Readable;  // EOF: read reports it
      if (avail) return Wait::Readable;
      if (Clock::now() >= deadline) return Wait::TimedOut;
      WaitForSingleObject(wake, 5);
    }
  }

  // > 0 bytes, 0 at end of file.
  long read_some(char* buf, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(from_child, buf, static_cast<DWORD>(n), &got, nullptr)) return 0;
    return static_cast<long>(got);
  }

  void signal_wake() { SetEvent(wake); }

  void terminate_and_wait(int wait_ms) {
    if (!process) return;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 1);
    WaitForSingleObject(process, static_cast<DWORD>(wait_ms));
  }

  long id() const { return process ? static_cast<long>(GetProcessId(process)) : 0; }
#else
  ~Child() {
    terminate_and_wait(2000);
    {
      // Last resort so that no zombie remains.
      std::lock_guard<std::mutex> g(reap_lock);
      if (!reaped && pid > 0) {
        ::kill(pid, SIGKILL);
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      }
    }
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  static std::shared_ptr<Child> start(const std::filesystem::path& program, const std::string& root) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw std::system_error(errno, std::generic_category(), "socketpair");
    auto c = std::make_shared<Child>();
    c->fd = sv[0];
    if (pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(sv[1]);
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // The child's end arrives as fd 3; dup2 onto itself would keep the
    // close-on-exec flag, so move it out of the way first.
    int child_end = sv[1];
    if (child_end == 3) {
      child_end = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
      ::close(sv[1]);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The child's standard output must never mix with ours (the worker's
    // protocol runs on it).
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, child_end, 3);
    std::string prog = program.string();
    std::string ppid = std::to_string(getpid());
    std::vector<std::string> args{prog, kChildModeArgument, "3", ppid, root};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(child_end);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "无法启动推理进程：" + prog);
    c->pid = pid;
    return c;
  }

  bool alive() {
    std::lock_guard<std::mutex> g(reap_lock);
    if (reaped || pid <= 0) return false;
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      return false;
    }
    return true;
  }

  bool send(const std::string& line) {
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  Wait wait_readable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::TimedOut;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0 && errno != EINTR) return Wait::Readable;
      if (n <= 0) continue;
      if (fds[1].revents) return Wait::Woken;
      if (fds[0].revents) return Wait::Readable;
    }
  }

  long read_some(char* buf, std::size_t n) {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      if (k < 0 && errno == EINTR) continue;
      return k < 0 ? 0 : static_cast<long>(k);
    }
  }

  void signal_wake() {
    char b = 1;
    [[maybe_unused]] ssize_t r = ::write(wake[1], &b, 1);
  }

  void terminate_and_wait(int wait_ms) {
    std::lock_guard<std::mutex> g(reap_lock);
    if (reaped || pid <= 0) return;
    ::kill(pid, SIGKILL);
    auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      int st;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        reaped = true;
        return;
      }
      if (Clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  long id() const { return pid; }
#endif
};

InferenceClient::InferenceClient(std::string root, std::filesystem::path child_program)
    : root_(std::move(root)), program_(child_program.empty() ? current_program() : std::move(child_program)) {}

InferenceClient::~InferenceClient() { close(); }

long InferenceClient::child_pid() const {
  auto c = child_.load();
  return c ? c->id() : 0;
}

void InferenceClient::stop_child() {
  std::shared_ptr<Child> c = child_.exchange(nullptr);
  if (!c) return;
  c->signal_wake();
  c->terminate_and_wait(2000);
}

void InferenceClient::close() {
  closed_.store(true);
  stop_child();
}

Json InferenceClient::translate(std::string_view text, std::string_view source, std::string_view target,
                                std::string_view fallback, double timeout) {
  std::lock_guard<std::mutex> guard(request_lock_);
  if (closed_.load()) throw std::runtime_error("应用已退出。");

  std::shared_ptr<Child> c = child_.load();
  if (!c || !c->alive()) {
    stop_child();
    c = Child::start(program_, root_);
    child_.store(c);
    // close() may have run between the check above and the store.
    if (closed_.load()) {
      stop_child();
      throw std::runtime_error("应用已退出。");
    }
  }

  Json req = Json::object();
  req["op"] = "translate";
  req["text"] = std::string(text);
  req["source"] = std::string(source);
  req["target"] = std::string(target);
  req["fallback"] = std::string(fallback);
  std::string line = json::dump_line(req);
  line.push_back('\n');

  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  if (!c->send(line)) throw EOFError();

  // Read exactly one reply line.
  char buf[65536];
  for (;;) {
    auto nl = c->buffer.find('\n');
    if (nl != std::string::npos) {
      std::string reply = c->buffer.substr(0, nl);
      c->buffer.erase(0, nl + 1);
      Json msg = Json::parse(reply);
      if (msg.is_object() && msg.contains("error")) {
        const auto& e = msg["error"];
        throw std::invalid_argument(e.is_string() ? e.get<std::string>() : e.dump());
      }
      if (!msg.is_object() || !msg.contains("result")) throw std::runtime_error("推理进程的回复无效。");
      return msg["result"];
    }
    switch (c->wait_readable(deadline)) {
      case Child::Wait::TimedOut:
        if (child_.load() == c) stop_child();
        throw TimeoutError();
      case Child::Wait::Woken:
        throw std::runtime_error(closed_.load() ? "应用已退出。" : "推理进程已停止。");
      case Child::Wait::Readable:
        break;
    }
    long n = c->read_some(buf, sizeof buf);
    if (n <= 0) throw EOFError();
    c->buffer.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace zemo
