// The copy fallback on Windows: Ctrl+C for the reader, the clipboard read,
// and what it held before (nothing, or Unicode text alone) put back unless
// another program has written to it since.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <windows.h>

#include "common/utf8.h"
#include "desktop/core/logic.h"
#include "desktop/platform/clipboard_copy.h"
#include "desktop/platform/win32_text.h"

namespace zemo::desktop {

namespace {

using Clock = std::chrono::steady_clock;

struct Snapshot {
  DWORD sequence = 0;
  std::vector<std::uint32_t> formats;
  std::wstring text;
};

std::optional<Snapshot> clipboard_snapshot() {
  if (!::OpenClipboard(nullptr)) return std::nullopt;
  Snapshot s;
  for (UINT f = ::EnumClipboardFormats(0); f != 0; f = ::EnumClipboardFormats(f)) s.formats.push_back(f);
  for (auto f : s.formats) {
    if (f != CF_UNICODETEXT) continue;
    if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
      if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
        s.text = p;
        ::GlobalUnlock(h);
      }
    }
    break;
  }
  s.sequence = ::GetClipboardSequenceNumber();
  ::CloseClipboard();
  return s;
}

bool restore_clipboard(const std::vector<std::uint32_t>& formats, const std::wstring& text,
                       std::optional<DWORD> expected, HWND hwnd) {
  if (!hwnd || !::OpenClipboard(hwnd)) return false;
  bool ok = false;
  if (expected && ::GetClipboardSequenceNumber() != *expected) {
    ok = false;
  } else if (formats.size() == 1 && formats[0] == CF_UNICODETEXT) {
    std::size_t bytes = 2 * (text.size() + 1);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (block) {
      if (void* p = ::GlobalLock(block)) {
        std::memcpy(p, text.c_str(), bytes);
        ::GlobalUnlock(block);
        if (::EmptyClipboard() && ::SetClipboardData(CF_UNICODETEXT, block)) {
          block = nullptr;  // the system owns it now
          ok = true;
        }
      }
      if (block) ::GlobalFree(block);
    }
  } else {
    ok = ::EmptyClipboard() != 0;
  }
  ::CloseClipboard();
  return ok;
}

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
  auto before = clipboard_snapshot();
  if (!before) return "";
  if (!clipboard_formats_are_safe(before->formats)) return "";
  if (!::IsWindow(hwnd)) return "";
  ::keybd_event(VK_CONTROL, 0, 0, 0);
  ::keybd_event('C', 0, 0, 0);
  ::keybd_event('C', 0, KEYEVENTF_KEYUP, 0);
  ::keybd_event(VK_CONTROL, 0, KEYEVENTF_KEYUP, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  auto after = clipboard_snapshot();
  if (!after) return "";
  if (after->sequence == before->sequence) return "";
  bool has_text = false;
  for (auto f : after->formats) has_text = has_text || f == CF_UNICODETEXT;
  if (::GetClipboardSequenceNumber() == after->sequence)
    restore_clipboard(before->formats, before->text, after->sequence, hwnd);
  return has_text ? trimmed(after->text) : "";
}

}  // namespace zemo::desktop
