// The helper roles: other processes the tests start (this program again).
// Each reports on its standard output and ends when its standard input
// closes (or when it is killed).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

// Before <windows.h>: the header's own MOD_* constants share the macros' names.
#include "desktop/platform/hotkey.h"

#include "common/fsutil.h"
#include "common/platform/child.h"
#include "common/platform/signals.h"
#include "common/platform/termination.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/inbox.h"
#include "offline/client.h"
#include "support.h"

namespace zemo::wintest {

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for it
}

// Blocks until the test closes our standard input.
void wait_for_input_end() {
  char b[64];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), b, sizeof b, &n, nullptr) && n > 0) {
  }
}

// A parent of an inference child: reports the child's process id, then keeps
// a request in flight until it is killed.
int role_parent(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  InferenceClient client(args[0], self());
  say(client.translate("pid", "en", "fr")["translation"].get<std::string>());
  try {
    client.translate("slow", "en", "fr", "en", 600);
  } catch (const std::exception&) {
  }
  return 0;
}

// Whether the handle value names an open handle here (for the test that
// asks whether this system honours handle lists at all).
int role_report_handle(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(args[0].c_str(), nullptr, 10)));
  DWORD flags = 0;
  std::string answer = ::GetHandleInformation(h, &flags) && ::GetFileType(h) == FILE_TYPE_DISK ? "open" : "closed";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()), &n, nullptr);
  return 0;
}

// Another program holding a system-wide hotkey: "held" or "refused CODE".
int role_hold_hotkey(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const desktop::HotkeyChoice& h = desktop::hotkey_choice(args[0]);
  std::atomic<DWORD> holder_id{0};
  std::thread holder([&] {
    holder_id = ::GetCurrentThreadId();
    if (::RegisterHotKey(nullptr, 77, h.modifiers | MOD_NOREPEAT, h.key)) {
      say("held");
    } else {
      say("refused " + std::to_string(::GetLastError()));
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_HOTKEY) say("hotkey");
    }
  });
  wait_for_input_end();
  // The thread may not have made its queue yet: post until it takes.
  while (holder_id.load() == 0 || !::PostThreadMessageW(holder_id.load(), WM_QUIT, 0, 0)) ::Sleep(5);
  holder.join();
  return 0;
}

// One GlobalHotkey for `choice` (or the cancel key, "escape"), used as the client would: "started" (or
// "error TEXT"), then its keys pressed twice: "fired N"; after stop, whether
// the combination is free again: "released" or "still held".
int role_use_hotkey(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  int id = args[0] == desktop::CANCEL_KEY.choice ? desktop::CANCEL_KEY_ID : desktop::DEFAULT_HOTKEY_ID;
  const desktop::HotkeyChoice& h = desktop::registered_key(args[0], id);
  std::atomic<int> fired{0};
  desktop::GlobalHotkey hotkey([&] { fired.fetch_add(1); }, id, h.choice);
  if (!hotkey.start()) {
    say("error " + hotkey.error().value_or("(none)"));
    return 0;
  }
  say("started");
  std::vector<WORD> keys;
  if (h.modifiers & MOD_CONTROL) keys.push_back(VK_CONTROL);
  if (h.modifiers & MOD_ALT) keys.push_back(VK_MENU);
  keys.push_back(static_cast<WORD>(h.key));
  send_keys(keys);
  wait_until([&] { return fired.load() >= 1; });
  send_keys(keys);
  wait_until([&] { return fired.load() >= 2; });
  say("fired " + std::to_string(fired.load()));
  hotkey.stop();
  bool free = ::RegisterHotKey(nullptr, 5, h.modifiers | MOD_NOREPEAT, h.key);
  if (free) ::UnregisterHotKey(nullptr, 5);
  say(free ? "released" : "still held");
  return 0;
}

std::vector<WORD> keys_of(const desktop::HotkeyChoice& h) {
  std::vector<WORD> keys;
  if (h.modifiers & MOD_CONTROL) keys.push_back(VK_CONTROL);
  if (h.modifiers & MOD_ALT) keys.push_back(VK_MENU);
  if (h.modifiers & MOD_SHIFT) keys.push_back(VK_SHIFT);
  keys.push_back(static_cast<WORD>(h.key));
  return keys;
}

// The client's two hotkeys at once, each on its own thread, the region
// capture's started first as the client does: "started", then each
// combination pressed in turn: "fired A B" (how often each fired).
int role_use_both_hotkeys(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const desktop::HotkeyChoice& first = desktop::hotkey_choice(args[0]);
  const desktop::HotkeyChoice& second = desktop::hotkey_choice(args[1]);
  std::atomic<int> fired_first{0}, fired_second{0};
  desktop::GlobalHotkey a([&] { fired_first.fetch_add(1); }, desktop::REGION_HOTKEY_ID, first.choice);
  desktop::GlobalHotkey b([&] { fired_second.fetch_add(1); }, desktop::DEFAULT_HOTKEY_ID, second.choice);
  if (!a.start() || !b.start()) {
    say("error " + a.error().value_or(b.error().value_or("(none)")));
    return 0;
  }
  say("started");
  send_keys(keys_of(second));
  wait_until([&] { return fired_second.load() >= 1; });
  send_keys(keys_of(first));
  wait_until([&] { return fired_first.load() >= 1; });
  say("fired " + std::to_string(fired_first.load()) + " " + std::to_string(fired_second.load()));
  return 0;
}

// The clipboard's text as Windows programs see it (Wine takes another X
// program's clipboard over in its own time): the text, or nothing.
int role_read_clipboard(const std::vector<std::string>&) {
  std::wstring text;
  if (::OpenClipboard(nullptr)) {
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
      if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
        text.assign(p, ::wcsnlen(p, ::GlobalSize(h) / sizeof(wchar_t)));
        ::GlobalUnlock(h);
      }
    }
    ::CloseClipboard();
  }
  std::string out = narrow(text);
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  return 0;
}

LRESULT CALLBACK source_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SETFOCUS) {
    if (HWND edit = ::GetDlgItem(hwnd, 1)) ::SetFocus(edit);
    return 0;
  }
  if (msg == WM_DESTROY) ::PostQuitMessage(0);
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// A program with its text selected in an edit control that has the focus:
// "ready", then whatever Ctrl+C does to it.
int role_copy_source(const std::vector<std::string>& args) {
  std::wstring text = args.empty() ? L"" : widen(args[0]);
  WNDCLASSW wc{};
  wc.lpfnWndProc = source_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZemoTestCopySource";
  ::RegisterClassW(&wc);
  HWND top = ::CreateWindowExW(0, wc.lpszClassName, L"zemo copy source", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                               500, 200, nullptr, nullptr, wc.hInstance, nullptr);
  HWND edit = ::CreateWindowExW(0, L"EDIT", text.c_str(), WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 460, 30, top,
                                reinterpret_cast<HMENU>(1), wc.hInstance, nullptr);
  if (!top || !edit) return 1;
  ::SendMessageW(edit, EM_SETSEL, 0, -1);
  ::SetForegroundWindow(top);
  ::SetFocus(edit);
  DWORD main_id = ::GetCurrentThreadId();
  std::thread watch([main_id] {
    wait_for_input_end();
    ::PostThreadMessageW(main_id, WM_QUIT, 0, 0);
  });
  say("ready " + std::to_string(reinterpret_cast<std::uintptr_t>(top)));
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  watch.join();
  return 0;
}

// Start at sign-in from a copy of this program: "enable", "disable" or
// "query"; reports "ok", the refusal's text, or "on"/"off".
int role_autostart(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  if (args[0] == "query") {
    say(desktop::autostart::enabled() ? "on" : "off");
    return 0;
  }
  auto error = desktop::autostart::set_enabled(args[0] == "enable");
  say(error ? *error : "ok");
  return 0;
}

// Ends with its "parent" (any process, by id), as the inference child does.
int role_watch_parent(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  platform::exit_with_parent(std::strtol(args[0].c_str(), nullptr, 10));
  say("watching");
  ::Sleep(60000);
  return 5;  // the parent never went
}

// The worker's termination watch in a console of its own: Ctrl+Break sets
// the flag and the process lives on. Reports on the pipe it started with,
// since a new console takes over the standard handles.
int role_console_break(const std::vector<std::string>&) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  auto report = [out](const std::string& line) {
    std::string l = line + "\n";
    DWORD n = 0;
    ::WriteFile(out, l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
  };
  // A console of its own: the event goes to every process on a console.
  ::FreeConsole();
  if (!::AllocConsole()) {
    report("no console " + std::to_string(::GetLastError()));
    return 0;
  }
  std::atomic<bool> flag{false};
  platform::TerminationWatch watch(flag);
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    report("no event " + std::to_string(::GetLastError()));
    return 0;
  }
  bool set = wait_until([&] { return flag.load(); });
  report(set && !watch.wait_readable(0) ? "flag set" : "flag not set");
  return 0;
}

// A command-line program writing `path` when Ctrl+Break comes: says
// "armed", and the interrupt should end it with the file removed.
int role_interrupted(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  auto report = [out](const std::string& line) {
    std::string l = line + "\n";
    DWORD n = 0;
    ::WriteFile(out, l.data(), static_cast<DWORD>(l.size()), &n, nullptr);
  };
  ::FreeConsole();
  if (!::AllocConsole()) {
    report("no console " + std::to_string(::GetLastError()));
    return 0;
  }
  platform::remove_on_interrupt(std::filesystem::path(widen(args[0])));
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    report("no event " + std::to_string(::GetLastError()));
    return 0;
  }
  report("armed");
  ::Sleep(30000);
  return 3;  // the interrupt never ended us
}

// Appends COUNT lines "W:I" to the inbox at PATH.
int role_append_inbox(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  std::filesystem::path inbox(widen(args[0]));
  int count = std::atoi(args[2].c_str());
  for (int i = 0; i < count; ++i)
    if (!desktop::append_to_inbox(inbox, args[1] + ":" + std::to_string(i) + "\n")) return 1;
  return 0;
}

// A working folder held until the test kills us or closes our input:
// reports its path.
int role_hold_working_dir(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  fs::WorkingDir work(std::filesystem::path(widen(args[0])), args[1]);
  std::ofstream(work.path() / "part", std::ios::binary) << "partial";
  say(narrow(work.path().native()));
  wait_for_input_end();
  return 0;
}

// Another program holding a file open and sharing nothing (an editor or a
// scanner would): "locked", until our standard input closes.
int role_lock_file(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  HANDLE h = ::CreateFileW(widen(args[0]).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    say("error " + std::to_string(::GetLastError()));
    return 1;
  }
  say("locked");
  wait_for_input_end();
  ::CloseHandle(h);
  return 0;
}

// Does nothing until killed.
int role_sleep(const std::vector<std::string>&) {
  say("sleeping");
  ::Sleep(60000);
  return 0;
}

// Keeps the desktop open for a whole test run: "held" once this process
// uses it. Wine closes a desktop a second after its last program has gone
// and makes a new one for the next; a program starting in between got a
// desktop that was closing (no first window, lost key state). Windows'
// own desktop lives as long as the session.
int role_hold_desktop(const std::vector<std::string>&) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!window || !::GetDesktopWindow()) {
    say("error " + std::to_string(::GetLastError()));
    return 1;
  }
  say("held");
  wait_for_input_end();
  ::DestroyWindow(window);
  return 0;
}

}  // namespace

int run_role(const std::string& role, const std::vector<std::string>& args) {
  if (role == "parent") return role_parent(args);
  if (role == "report-handle") return role_report_handle(args);
  if (role == "hold-hotkey") return role_hold_hotkey(args);
  if (role == "use-hotkey") return role_use_hotkey(args);
  if (role == "use-both-hotkeys") return role_use_both_hotkeys(args);
  if (role == "copy-source") return role_copy_source(args);
  if (role == "read-clipboard") return role_read_clipboard(args);
  if (role == "autostart") return role_autostart(args);
  if (role == "watch-parent") return role_watch_parent(args);
  if (role == "sleep") return role_sleep(args);
  if (role == "hold-desktop") return role_hold_desktop(args);
  if (role == "lock-file") return role_lock_file(args);
  if (role == "hold-working-dir") return role_hold_working_dir(args);
  if (role == "console-break") return role_console_break(args);
  if (role == "interrupted") return role_interrupted(args);
  if (role == "append-inbox") return role_append_inbox(args);
  std::cerr << "unknown role " << role << "\n";
  return 2;
}

}  // namespace zemo::wintest
