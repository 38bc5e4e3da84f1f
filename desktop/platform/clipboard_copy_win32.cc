// The copy fallback on Windows: Ctrl+C for the reader, the clipboard read,
// and what it held before (nothing, or Unicode text alone) put back unless
// another program has written to it since.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

#include <windows.h>

#include "common/utf8.h"
#include "desktop/core/logic.h"
#include "desktop/platform/clipboard_copy.h"
#include "desktop/platform/clipboard_win32.h"
#include "desktop/platform/win32_text.h"

namespace zemo::desktop {

namespace win32 {

namespace {

// The program that just copied may still hold the clipboard open while it
// fills it: ask again for a moment.
bool open_clipboard(HWND owner) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (!::OpenClipboard(owner)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

std::optional<ClipboardSnapshot> clipboard_snapshot() {
  if (!open_clipboard(nullptr)) return std::nullopt;
  ClipboardSnapshot s;
  bool has_text = false;
  std::vector<std::uint32_t> all;
  for (UINT f = ::EnumClipboardFormats(0); f != 0; f = ::EnumClipboardFormats(f)) {
    all.push_back(f);
    has_text = has_text || f == CF_UNICODETEXT;
  }
  for (auto f : all) {
    if (has_text && (f == CF_TEXT || f == CF_OEMTEXT || f == CF_LOCALE)) continue;
    s.formats.push_back(f);
  }
  if (has_text) {
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
      if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
        // Never past the block, terminated or not.
        s.text.assign(p, ::wcsnlen(p, ::GlobalSize(h) / sizeof(wchar_t)));
        ::GlobalUnlock(h);
      }
    }
  }
  s.sequence = ::GetClipboardSequenceNumber();
  ::CloseClipboard();
  return s;
}

bool restore_clipboard(const ClipboardSnapshot& before, DWORD expected, HWND owner) {
  if (!owner || !open_clipboard(owner)) return false;
  bool ok = false;
  if (::GetClipboardSequenceNumber() != expected) {
    ok = false;
  } else if (before.formats.size() == 1 && before.formats[0] == CF_UNICODETEXT) {
    std::size_t bytes = sizeof(wchar_t) * (before.text.size() + 1);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (block) {
      if (void* p = ::GlobalLock(block)) {
        std::memcpy(p, before.text.c_str(), bytes);
        ::GlobalUnlock(block);
        if (::EmptyClipboard() && ::SetClipboardData(CF_UNICODETEXT, block)) {
          block = nullptr;  // the system owns it now
          ok = true;
        }
      }
      if (block) ::GlobalFree(block);
    }
  } else if (before.formats.empty()) {
    ok = ::EmptyClipboard() != 0;
  }
  ::CloseClipboard();
  return ok;
}

}  // namespace win32

namespace {

using Clock = std::chrono::steady_clock;

// Programs answer Ctrl+C in their own time; the bound is for programs that
// ignore it.
constexpr auto kCopyWait = std::chrono::milliseconds(500);

bool hotkey_keys_held() {
  for (int vk : {int{VK_CONTROL}, int{VK_MENU}, int{'T'}, int{VK_OEM_3}})
    if (::GetAsyncKeyState(vk) & 0x8000) return true;
  return false;
}

std::string trimmed(const std::wstring& w) { return std::string(utf8::strip(win32::narrow(w))); }

}  // namespace

std::optional<std::string> copy_fallback_unavailable() { return std::nullopt; }

std::string copy_selection_with_clipboard_protection(NativeWindow window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (!hwnd) return "";
  if (!::IsWindow(hwnd)) return "";
  auto until = Clock::now() + std::chrono::seconds(1);
  while (hotkey_keys_held()) {
    if (Clock::now() >= until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto before = win32::clipboard_snapshot();
  if (!before) return "";
  if (!clipboard_formats_are_safe(before->formats)) return "";
  if (!::IsWindow(hwnd)) return "";
  ::keybd_event(VK_CONTROL, 0, 0, 0);
  ::keybd_event('C', 0, 0, 0);
  ::keybd_event('C', 0, KEYEVENTF_KEYUP, 0);
  ::keybd_event(VK_CONTROL, 0, KEYEVENTF_KEYUP, 0);
  auto copy_until = Clock::now() + kCopyWait;
  while (::GetClipboardSequenceNumber() == before->sequence) {
    if (Clock::now() >= copy_until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto after = win32::clipboard_snapshot();
  if (!after) return "";
  if (after->sequence == before->sequence) return "";
  bool has_text = std::find(after->formats.begin(), after->formats.end(), CF_UNICODETEXT) != after->formats.end();
  if (::GetClipboardSequenceNumber() == after->sequence) win32::restore_clipboard(*before, after->sequence, hwnd);
  return has_text ? trimmed(after->text) : "";
}

}  // namespace zemo::desktop
