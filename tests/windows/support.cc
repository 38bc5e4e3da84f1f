/*
 * Gives the tests child processes, scratch directories, injected input and a window to work with.
 * A Helper quotes its arguments into one command line, starts the program with its standard input
 * and output on pipes, and lets a reader thread split the output into lines. That thread and
 * read_line share the line queue and the ended flag under one lock, with a condition variable to
 * wake the waiting side. OwnWindow likewise keeps a thread, which creates its window, pumps its
 * messages and destroys it.
 */
#include "support.h"

#include <random>
#include <system_error>

namespace zemo::wintest {

// The condition is tested before the deadline, so it is tried at least once even with a zero
// timeout, and once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string wine_version() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return "";
  using Fn = const char*(__cdecl*)();
  // Wine's ntdll exports this function and that of Windows does not, so a null pointer means real
  // Windows. The step through void* avoids a warning about casting between unrelated function
  // types.
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  return fn ? fn() : "";
}

std::wstring widen(std::string_view s) {
  // The conversion call fails on a zero length, so empty text is answered here. With an explicit
  // length no terminator is counted, and n is exactly the size of the result.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::filesystem::path self() {
  // Large enough for the longest extended path, beyond MAX_PATH; the buffer is then cut to the
  // length returned.
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / (L"zemo-测试-" + std::to_wstring(rd()) + std::to_wstring(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal, such as of a file still open, from throwing
  // out of the destructor, which would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::filesystem::path> names_starting(const std::filesystem::path& dir, std::wstring_view prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path());
  return out;
}

namespace {

// Quotes one argument so that the usual C runtime parsing gives it back unchanged. Backslashes are
// special there only in front of a quote, so they are counted and written out once the next
// character is known.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a quote the run is doubled and one more backslash escapes the quote: one backslash
    // and a quote become three backslashes and a quote. Before other characters the run is copied
    // as it is.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so a trailing run is doubled too; otherwise a path ending in a
  // backslash would escape that quote.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

Helper::Helper(const std::string& role, const std::vector<std::string>& args) {
  std::wstring cmd = quote(self().wstring()) + L" --role " + quote(widen(role));
  for (const auto& a : args) cmd += L" " + quote(widen(a));
  start(cmd, self());
}

Helper::Helper(const std::filesystem::path& program, const std::vector<std::string>& args, bool as_role) {
  std::wstring cmd = quote(program.wstring());
  if (as_role) cmd += L" --role";
  for (const auto& a : args) cmd += L" " + quote(widen(a));
  start(cmd, program);
}

void Helper::start(const std::wstring& command_line, const std::filesystem::path& program) {
  // Both ends of each pipe start out inheritable, and the two kept here then have that removed. A
  // child that inherited the write end of its own input would never see it end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &to_child_, &sa, 0) || !::CreatePipe(&from_child_, &out_write, &sa, 0))
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  ::SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
  HANDLE err = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &err, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a copy that can be modified.
  std::wstring cmd = command_line;
  BOOL ok = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // Read before the CloseHandle calls, which could overwrite it. The child's pipe ends are closed
  // here even on success: while this process held the write end, the reader would wait for ever
  // after the child ended.
  DWORD code = ::GetLastError();
  ::CloseHandle(in_read);
  ::CloseHandle(out_write);
  if (err) ::CloseHandle(err);
  if (!ok) throw std::system_error(static_cast<int>(code), std::system_category(), "CreateProcessW");
  ::CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  reader_ = std::thread([this] {
    std::string pending;
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(from_child_, buf, sizeof buf, &n, nullptr) || n == 0) break;
      pending.append(buf, n);
      // One read may hold several lines or part of one. From "ready 12\r\nne" the line "ready 12"
      // is queued and "ne" waits in pending for the next read.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, nl + 1);
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(std::move(line));
        arrived_.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(lock_);
    // Wakes a read_line that is still waiting, so it need not sit out its timeout once the output
    // has ended.
    ended_ = true;
    arrived_.notify_all();
  });
}

Helper::~Helper() {
  // The order matters: the child's end closes its output, which lets the reader leave ReadFile and
  // be joined. Only then may the handle the reader uses be closed.
  kill();
  close_input();
  if (reader_.joinable()) reader_.join();
  if (from_child_) ::CloseHandle(from_child_);
  if (process_) ::CloseHandle(process_);
}

std::optional<std::string> Helper::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  // Lines queued before the output ended are still handed out; nothing is returned only on a
  // timeout or when the queue is empty after the end.
  if (!arrived_.wait_for(g, timeout, [&] { return !lines_.empty() || ended_; }) || lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void Helper::close_input() {
  if (to_child_) ::CloseHandle(to_child_);
  to_child_ = nullptr;
}

bool Helper::wait_exit(std::chrono::milliseconds timeout, DWORD* code) {
  if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return false;
  if (code) ::GetExitCodeProcess(process_, code);
  return true;
}

void Helper::kill() {
  if (process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, 5000);
  }
}

void send_keys(const std::vector<WORD>& keys) {
  std::vector<INPUT> in;
  for (WORD k : keys) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = k;
    in.push_back(i);
  }
  // Released in reverse order, as a hand would do it: Ctrl and C give Ctrl down, C down, C up,
  // Ctrl up.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = *it;
    i.ki.dwFlags = KEYEVENTF_KEYUP;
    in.push_back(i);
  }
  ::SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

void mouse_move(int x, int y) {
  INPUT i{};
  i.type = INPUT_MOUSE;
  int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  // Absolute coordinates run from 0 to 65535 over the primary screen. Half of w is added for
  // rounding: with w 1920, x 0 gives 0 and x 1919 gives 65535. The long long factor avoids
  // overflow.
  i.mi.dx = static_cast<LONG>((x * 65535LL + w / 2) / (w - 1));
  i.mi.dy = static_cast<LONG>((y * 65535LL + h / 2) / (h - 1));
  i.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  ::SendInput(1, &i, sizeof i);
}

void mouse_button(bool down) {
  INPUT i{};
  i.type = INPUT_MOUSE;
  i.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  ::SendInput(1, &i, sizeof i);
}

OwnWindow::OwnWindow() {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  thread_ = std::thread([&] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZemoTestOwnWindow";
    ::RegisterClassW(&wc);
    HWND h = ::CreateWindowExW(0, wc.lpszClassName, L"zemo own window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 300,
                               300, 200, nullptr, nullptr, wc.hInstance, nullptr);
    {
      std::lock_guard<std::mutex> g(m);
      hwnd_ = h;
      thread_id_ = ::GetCurrentThreadId();
      ready = true;
      // Notified under the lock, so the constructor cannot return and destroy cv in the middle of
      // the call.
      cv.notify_all();
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // Only the thread that created a window can destroy it, so this happens here after WM_QUIT
    // from the destructor has ended the loop.
    if (h) ::DestroyWindow(h);
  });
  std::unique_lock<std::mutex> g(m);
  cv.wait_for(g, 10s, [&] { return ready; });
}

OwnWindow::~OwnWindow() {
  if (thread_id_) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  if (thread_.joinable()) thread_.join();
}

}  // namespace zemo::wintest
