// Running programs as real processes, on Windows: CreateProcessW with
// pipes for the three standard streams.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "tests/support/support.h"

namespace zemo::test {

const char* const kExeSuffix = ".exe";
const bool kNamesIgnoreCase = true;

// Each reason becomes the skip message of ZEMO_REQUIRE. The switch has no default; the final
// return covers a value without a case.
const char* lacking(Facility f) {
  switch (f) {
    case Facility::Signals:
      return "Windows has no signals: a program cannot be asked to stop, paused or resumed from outside, only ended";
    case Facility::Symlinks:
      return "symbolic links on Windows need a privilege a reader's account does not have";
    case Facility::NamedPipes:
      return "Windows has no named pipes in the file system (FIFOs)";
    case Facility::Procfs:
      return "Windows has no /proc";
    case Facility::Shell:
      return "Windows has no /bin/sh";
    case Facility::Fork:
      return "Windows has no fork()";
    case Facility::FileModes:
      return "Windows has no POSIX permission bits (only a read-only attribute)";
    case Facility::NetworkGuard:
      return "nothing on Windows refuses a program's own connections for zemo-netcheck (no seccomp), so it cannot run its check";
  }
  return "not available on Windows";
}

bool make_fifo(const stdfs::path&) { return false; }

stdfs::path self_program() {
  // Room for the longest path Windows allows. The call returns the length without the terminator,
  // and the buffer is cut to it; a failure returns 0 and so gives an empty path.
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

namespace {

std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a length of 0 as an error.
  if (s.empty()) return {};
  // The first call only measures; the second fills a string of exactly that size.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as CommandLineToArgvW reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // Relies on earlier arguments having left text in `line`, which holds even for an empty one, as
  // it is written as two quotes.
  if (!line.empty()) line += L' ';
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Each turn takes a run of backslashes and the character after it, because backslashes are
  // special only in front of a quote.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubled for the backslashes themselves, plus one to escape the quote: one backslash before
      // a quote becomes three.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      // Before an ordinary character backslashes stand for themselves, as in "C:\my dir".
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The caller's environment with `env` added or replacing, as a block.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a row of null-terminated strings closed by an empty one, so each step skips a
  // string and its terminator.
  for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring kv = p;
    // Starts at 1 because Windows keeps entries whose names begin with an equals sign, such as
    // =C:=C:\dir, where the name is =C:.
    auto eq = kv.find(L'=', 1);
    if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (block) ::FreeEnvironmentStringsW(block);
  for (auto& [k, v] : env) vars[wide(k)] = wide(v);
  std::wstring out;
  for (auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  // The extra null ends the block: a lone A=1 becomes A=1 followed by two nulls.
  out += L'\0';
  return out;
}

// Plain handles with no destructor. start() closes the three the child uses; on success the other
// three pass to the caller, who must close them.
struct Pipes {
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
};

void make_pipe(HANDLE& read, HANDLE& write, bool child_reads) {
  // TRUE makes both ends inheritable at first; the flag is then taken off the parent's end. If the
  // child inherited that too, it would keep its own input open and never see it end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(&read, &write, &sa, 0)) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  // Only the child's end is inherited.
  ::SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

// Creates the pipes and launches argv[0] on them. On success the caller owns both handles in the
// result as well as the parent's pipe ends in `p`.
PROCESS_INFORMATION start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::optional<stdfs::path>& cwd, Pipes& p) {
  make_pipe(p.in_read, p.in_write, true);
  make_pipe(p.out_read, p.out_write, false);
  make_pipe(p.err_read, p.err_write, false);
  std::wstring line;
  // argv[0] goes into the line too, since a program expects its own name first. It is also passed
  // separately below, so the program to start is not guessed from the line.
  for (auto& a : argv) append_quoted(line, wide(a));
  std::wstring block = environment_block(env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = p.in_read;
  si.hStdOutput = p.out_write;
  si.hStdError = p.err_write;
  PROCESS_INFORMATION pi{};
  std::wstring dir = cwd ? cwd->wstring() : std::wstring();
  // No console at all (the streams are the pipes): under Wine a child given
  // a console of its own gets a console host process, and one whose child
  // was ended while it started stays behind holding every inherited stream
  // open, so that the test's runner waits for its output for ever.
  BOOL ok = ::CreateProcessW(wide(argv.at(0)).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, block.data(),
                             cwd ? dir.c_str() : nullptr, &si, &pi);
  // Saved now, because the CloseHandle calls may overwrite the last error. The child's ends are
  // closed in either case; otherwise the reads would not end when the child does.
  DWORD error = ::GetLastError();
  ::CloseHandle(p.in_read);
  ::CloseHandle(p.out_write);
  ::CloseHandle(p.err_write);
  // The caller gets no result to clean up after a throw, so the parent's ends are closed here.
  if (!ok) {
    ::CloseHandle(p.in_write);
    ::CloseHandle(p.out_read);
    ::CloseHandle(p.err_read);
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW " + argv.at(0));
  }
  return pi;
}

// Reads until ReadFile fails, as it does once the write ends are closed and the pipe is empty.
void drain(HANDLE h, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

// Child stores handles as integers so that the header does not need windows.h; -1 there means no
// handle.
HANDLE handle(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }
std::intptr_t value(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace

// Both the C runtime's copy (getenv) and the process's own block (which
// children inherit) change.
void set_env(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}
// An empty value makes _putenv_s remove the variable, and a null one does the same for the
// process's block.
void unset_env(const std::string& name) {
  ::_putenv_s(name.c_str(), "");
  ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

// Gives each stream its own thread, since these pipe calls block: a child that fills one output
// while its input is still being written cannot stall the others.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
  Pipes p;
  PROCESS_INFORMATION pi = start(argv, opt.env, opt.cwd, p);
  ProcessResult r;
  std::thread out([&] { drain(p.out_read, r.out); });
  std::thread err([&] { drain(p.err_read, r.err); });
  std::thread in([&] {
    std::size_t done = 0;
    DWORD n = 0;
    // A failed write, as when the child has closed its input, ends the loop. The handle is closed
    // either way, so the child sees the end of its input, at once if there is none.
    while (done < opt.input.size() &&
           ::WriteFile(p.in_write, opt.input.data() + done, static_cast<DWORD>(opt.input.size() - done), &n, nullptr))
      done += n;
    ::CloseHandle(p.in_write);
  });
  // A timeout ends the process with status 137, the same as SIGKILL on POSIX. The second wait is
  // needed because TerminateProcess returns before the process is gone.
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(opt.timeout_seconds) * 1000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 128 + 9);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  // The threads use `p`, `r` and `opt` by reference, so they must finish before the read handles
  // are closed and `r` is returned.
  in.join();
  out.join();
  err.join();
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  r.status = static_cast<int>(code);
  ::CloseHandle(p.out_read);
  ::CloseHandle(p.err_read);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Pipes p;
  PROCESS_INFORMATION pi = start(argv, env, std::nullopt, p);
  ::CloseHandle(pi.hThread);
  pid_ = static_cast<int>(pi.dwProcessId);
  // Kept open until the destructor: stop(), pause() and resume() work through this handle, and the
  // exit code stays readable through it after the process ends.
  process_ = value(pi.hProcess);
  in_ = value(p.in_write);
  out_ = value(p.out_read);
  err_ = value(p.err_read);
}

Child::~Child() {
  // Must come before the process handle is closed, since stop() uses it.
  if (pid_ > 0) stop(9, 10000);
  close_input();
  if (out_ != -1) ::CloseHandle(handle(out_));
  if (err_ != -1) ::CloseHandle(handle(err_));
  if (process_ != -1) ::CloseHandle(handle(process_));
}

void Child::write(const std::string& data) {
  std::size_t done = 0;
  DWORD n = 0;
  // Loops because a write may take only part of the data. After close_input() nothing is written.
  while (in_ != -1 && done < data.size()) {
    if (!::WriteFile(handle(in_), data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr))
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "write to child");
    done += n;
  }
}

void Child::close_input() {
  if (in_ != -1) ::CloseHandle(handle(in_));
  in_ = -1;
}

// Adds to the text kept for the stream and returns all of it, as on POSIX. ReadFile on these pipes
// has no timeout, so the pipe is peeked at every 2 ms until something arrives or the deadline
// passes.
std::string Child::read_until(const std::string& stop, int timeout_ms, bool from_stderr) {
  std::string& text = from_stderr ? err_text_ : out_text_;
  bool& open = from_stderr ? err_open_ : out_open_;
  HANDLE h = handle(from_stderr ? err_ : out_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (open && text.find(stop) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      open = false;  // the child's end is closed
      break;
    }
    if (avail == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    DWORD n = 0;
    // Asking for no more than is already there keeps ReadFile from waiting: 100 bytes available
    // means a read of 100, and 100000 means a full buffer of 65536.
    if (!::ReadFile(h, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) || n == 0) open = false;
    else text.append(buf, n);
  }
  return text;
}

// The whole process at once, as ntdll offers it (there is no documented
// call that suspends every thread of another process).
bool process_call(std::intptr_t process, const char* name) {
  using Fn = LONG(WINAPI*)(HANDLE);
  // Looked up by name at run time; if the function is not found, the result is false.
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
  // The call returns an NTSTATUS, where negative values are failures.
  return fn && fn(reinterpret_cast<HANDLE>(process)) >= 0;
}
bool Child::pause() { return pid_ > 0 && process_call(process_, "NtSuspendProcess"); }
bool Child::resume() { return pid_ > 0 && process_call(process_, "NtResumeProcess"); }

// Windows has no signals to send: a stop with one ends the process at once,
// its status 128 + the signal number as on POSIX; without one it waits.
int Child::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return -1;
  HANDLE h = handle(process_);
  // With 0, an end in time turns `sig` into -1, which skips the termination below and keeps the
  // program's own exit code. On a timeout `sig` stays 0.
  if (sig == 0 && ::WaitForSingleObject(h, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0) sig = -1;
  // A `sig` of 15 gives status 143; a 0 that timed out gives 128 + 9 = 137. The wait that follows
  // lets the termination finish before the code is read.
  if (sig != -1) ::TerminateProcess(h, static_cast<UINT>(128 + (sig == 0 ? kSigKill : sig)));
  ::WaitForSingleObject(h, static_cast<DWORD>(timeout_ms));
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  // Marks the child as ended: later calls to stop() return -1, pause() and resume() return false,
  // and the destructor does not stop it again.
  pid_ = -1;
  return static_cast<int>(code);
}

}  // namespace zemo::test
