// What the Windows tests share: bounded waits, scratch directories, text
// conversion and helper processes (other runs of this very program).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zemo::wintest {

using namespace std::chrono_literals;

// Polls `condition` every few milliseconds until it holds (true) or `timeout`
// passes (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// The Wine version when running under Wine, empty on Windows.
std::string wine_version();

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

// This program.
std::filesystem::path self();

// A new directory (under the system's temporary directory, with a non-ASCII
// name) removed again at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Everything in `dir` whose name starts with `prefix`.
std::vector<std::filesystem::path> names_starting(const std::filesystem::path& dir, std::wstring_view prefix);

// Another run of this program: `windows_test.exe --role ROLE ARGS...`, or,
// with `program`, that program with ARGS. Its standard output is read line by
// line; closing its standard input tells it to end. Killed if still running
// when destroyed.
class Helper {
 public:
  Helper(const std::string& role, const std::vector<std::string>& args);
  Helper(const std::filesystem::path& program, const std::vector<std::string>& args, bool as_role);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The next line it wrote (without its line end), or nothing within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // Closes its standard input.
  void close_input();
  bool wait_exit(std::chrono::milliseconds timeout, DWORD* code = nullptr);
  void kill();
  HANDLE process() const { return process_; }
  DWORD pid() const { return pid_; }

 private:
  void start(const std::wstring& command_line, const std::filesystem::path& program);
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE to_child_ = nullptr;
  HANDLE from_child_ = nullptr;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Helper roles, run by main before the tests.
int run_role(const std::string& role, const std::vector<std::string>& args);

// The inference child stand-in (see child_test.cc), run when the client
// starts this program as its child.
int run_fake_inference_child(int argc, char** argv);

// Input injected as a device would: keys by virtual key, the mouse in
// screen pixels.
void send_keys(const std::vector<WORD>& down_then_up_in_reverse);
void mouse_move(int x, int y);
void mouse_button(bool down);

// A plain top-level window on a thread of its own, for tests that need one
// of ours.
class OwnWindow {
 public:
  OwnWindow();
  ~OwnWindow();
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  HWND hwnd_ = nullptr;
  DWORD thread_id_ = 0;
};

}  // namespace zemo::wintest
