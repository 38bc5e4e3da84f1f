/*
 * Runs a child process over two anonymous pipes, one for each direction, and provides the child's
 * side of them. start() creates the pipes, the wake event and a kill-on-close job, then launches
 * the program suspended, puts it in the job and only then lets it run. The two pipe handles travel
 * as numbers in one command-line argument, which open_child_channel() parses in the child. In the
 * parent, Win32Child owns all handles and its waiting loop polls both the event and the pipe.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <thread>
#include <vector>

#include "common/platform/child.h"

namespace zemo::platform {

namespace {

using Clock = PipedChild::Clock;

// Call straight after the failing function, since later API calls may overwrite the thread's error
// value.
std::error_code last_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

std::wstring widen(std::string_view s) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  // Otherwise the first call measures and the second converts; a failed measurement gives an empty
  // string.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument, quoted the way CommandLineToArgvW and the C runtime read it.
std::wstring quote(const std::wstring& arg) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t ch : arg) {
    if (ch == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are counted until the next character is
    // known. One backslash before a quote becomes three: two for itself and one to escape the
    // quote. Before a letter it stays one.
    out.append(ch == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(ch);
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape it and the argument would run on into the next.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Sole owner of a kernel handle, with null meaning none. The constructor maps INVALID_HANDLE_VALUE
// to null, so one test covers both.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE x = nullptr) {
    if (h) ::CloseHandle(h);
    h = x;
  }
  HANDLE release() {
    HANDLE x = h;
    h = nullptr;
    return x;
  }
};

class Win32Child final : public PipedChild {
 public:
  Handle process;
  // Our only handle to the job and not inheritable, so closing it ends whatever still runs in the
  // job.
  Handle job;
  Handle to_child;    // we write
  Handle from_child;  // we read
  Handle woken;       // manual-reset event set by wake()
  DWORD pid = 0;

  // Members are destroyed after this body, so the child is told to end before its pipes and the
  // job are closed.
  ~Win32Child() override { terminate_and_wait(2000); }

  // A timeout on a zero wait means the process object is not yet signalled, that is, still
  // running. The open handle also keeps the process id from being reused.
  bool alive() override { return process.h && ::WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT; }

  bool send(std::string_view line) override {
    std::size_t off = 0;
    while (off < line.size()) {
      DWORD n = 0;
      // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(line.size() - off, 1u << 30));
      if (!::WriteFile(to_child.h, line.data() + off, want, &n, nullptr)) return false;
      off += n;
    }
    return true;
  }

  // Anonymous pipes cannot be waited on: look in small steps, woken at once
  // by the event.
  Wait wait_readable(Clock::time_point deadline) override {
    for (;;) {
      // Checked first, so a wake wins over waiting data and over a passed deadline.
      if (::WaitForSingleObject(woken.h, 0) == WAIT_OBJECT_0) return Wait::Woken;
      DWORD avail = 0;
      // Peeking fails once the child's end is closed; the caller then reads and gets 0.
      if (!::PeekNamedPipe(from_child.h, nullptr, 0, nullptr, &avail, nullptr)) return Wait::Readable;  // the end
      if (avail) return Wait::Readable;
      auto now = Clock::now();
      if (now >= deadline) return Wait::TimedOut;
      // The cast drops fractions of a millisecond; adding 1 below keeps the last wait from being
      // zero and spinning. With 0.4 ms left it waits 1 ms, with 80 ms left it waits 5.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      ::WaitForSingleObject(woken.h, static_cast<DWORD>(std::min<long long>(left + 1, 5)));
    }
  }

  long read_some(char* buf, std::size_t n) override {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    // A broken pipe makes ReadFile fail, which is reported as the end of the channel. The 1 GiB
    // cap above also keeps the count within a 32-bit long.
    if (!::ReadFile(from_child.h, buf, want, &got, nullptr)) return 0;
    return static_cast<long>(got);
  }

  // Nothing resets the event, so each later wait_readable() returns Woken too.
  void wake() override { ::SetEvent(woken.h); }

  void terminate_and_wait(int wait_ms) override {
    if (!process.h) return;
    // The handle stays open afterwards, so calling this again or asking alive() remains valid.
    if (::WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT) ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, static_cast<DWORD>(wait_ms));
  }

  long id() const override { return static_cast<long>(pid); }
};

// Owns both handles and closes them when destroyed; in is the child's reading end, out its writing
// end.
class PipeChannel final : public ChildChannel {
 public:
  PipeChannel(HANDLE in, HANDLE out) : in_(in), out_(out) {}
  ~PipeChannel() override {
    ::CloseHandle(in_);
    ::CloseHandle(out_);
  }

  long read_some(char* b, std::size_t n) override {
    DWORD got = 0;
    if (!::ReadFile(in_, b, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr)) return 0;
    return static_cast<long>(got);
  }

  bool write_all(std::string_view s) override {
    std::size_t off = 0;
    while (off < s.size()) {
      DWORD n = 0;
      if (!::WriteFile(out_, s.data() + off, static_cast<DWORD>(std::min<std::size_t>(s.size() - off, 1u << 30)), &n,
                       nullptr))
        return false;
      off += n;
    }
    return true;
  }

 private:
  HANDLE in_;
  HANDLE out_;
};

}  // namespace

std::shared_ptr<PipedChild> PipedChild::start(const std::filesystem::path& program,
                                              const std::vector<std::string>& leading,
                                              const std::vector<std::string>& trailing) {
  auto c = std::make_shared<Win32Child>();
  // The child's ends are created inheritable, ours not; the handle list
  // below still limits the child to exactly these two.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // These close when start() returns or throws. Our copy of the writing end must go, or reading
  // from the child would never report the end after it exits.
  Handle child_read, child_write;
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) throw std::system_error(last_error(), "CreatePipe");
  child_read.reset(r);
  c->to_child.reset(w);
  if (!::CreatePipe(&r, &w, &sa, 0)) throw std::system_error(last_error(), "CreatePipe");
  c->from_child.reset(r);
  child_write.reset(w);
  ::SetHandleInformation(c->to_child.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(c->from_child.h, HANDLE_FLAG_INHERIT, 0);
  c->woken.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!c->woken.h) throw std::system_error(last_error(), "CreateEvent");
  c->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!c->job.h) throw std::system_error(last_error(), "CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Also covers our own death: the system closes our handles then, and with the last job handle
  // the child is killed.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(c->job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    throw std::system_error(last_error(), "SetInformationJobObject");

  std::wstring cmd = quote(program.wstring());
  auto add = [&cmd](const std::wstring& a) { cmd += L" " + quote(a); };
  for (const auto& a : leading) add(widen(a));
  // An inherited handle has the same value in the child, so its number is enough. The argument
  // looks like "340:352", reading end first.
  add(std::to_wstring(reinterpret_cast<std::uintptr_t>(child_read.h)) + L":" +
      std::to_wstring(reinterpret_cast<std::uintptr_t>(child_write.h)));
  for (const auto& a : trailing) add(widen(a));

  // The first call is expected to fail; it only reports the size of the buffer to allocate.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    throw std::system_error(last_error(), "InitializeProcThreadAttributeList");
  // The attribute list keeps a pointer to this array, so it must live until the list is deleted.
  // Handles listed here must be inheritable, and CreateProcessW must be called with inheritance
  // on.
  HANDLE inherit[2] = {child_read.h, child_write.h};
  bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                            nullptr, nullptr) != 0;
  // Saved at once, before later calls can change it; it is used only if the update failed.
  std::error_code list_error = last_error();
  STARTUPINFOEXW si{};
  // The size of the extended structure, which EXTENDED_STARTUPINFO_PRESENT tells the system to
  // expect.
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  // No standard handles at all: ours are not the child's business.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  // The program path is passed separately, so the system need not work out from the command line
  // where it ends. The command line must be a writable buffer, hence data().
  BOOL ok = listed && ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                       EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                                       nullptr, &si.StartupInfo, &pi);
  std::error_code err = listed ? last_error() : list_error;
  ::DeleteProcThreadAttributeList(attrs);
  if (!listed) throw std::system_error(err, "UpdateProcThreadAttribute");
  if (!ok) throw ChildLaunchError(err, program.string());
  c->process.reset(pi.hProcess);
  c->pid = pi.dwProcessId;
  // In the job before it runs a single instruction, so that it dies with us.
  if (!::AssignProcessToJobObject(c->job.h, pi.hProcess)) {
    // Read before the cleanup calls, which may overwrite it. The child is still suspended and
    // outside the job, so it has to be ended explicitly.
    std::error_code job_error = last_error();
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    throw std::system_error(job_error, "AssignProcessToJobObject");
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return c;
}

std::unique_ptr<ChildChannel> open_child_channel(std::string_view description) {
  std::string text(description);
  char* sep = nullptr;
  unsigned long long in = std::strtoull(text.c_str(), &sep, 10);
  // Both numbers and nothing else are required: "340:352" is accepted, while "340", "340:" and
  // "340:352x" give nullptr.
  if (sep == text.c_str() || *sep != ':') return nullptr;
  char* end = nullptr;
  unsigned long long out = std::strtoull(sep + 1, &end, 10);
  if (end == sep + 1 || *end != '\0') return nullptr;
  return std::make_unique<PipeChannel>(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(in)),
                                       reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(out)));
}

std::unique_ptr<ChildChannel> channel_from_descriptor(int) { return nullptr; }

void exit_with_parent(long parent) {
  std::thread([parent] {
    // Opened once, after which the handle stands for that very process even if its id is reused.
    // If it cannot be opened, the parent counts as gone. The thread then sleeps in the kernel and
    // needs no polling.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parent));
    if (!h) std::_Exit(0);
    ::WaitForSingleObject(h, INFINITE);
    std::_Exit(0);
  }).detach();
}

}  // namespace zemo::platform
