// The steps of the Windows copy fallback, for clipboard_copy_win32.cc and its
// tests: what the clipboard holds, and putting it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace zemo::desktop::win32 {

struct ClipboardSnapshot {
  DWORD sequence = 0;
  // The formats as their owner gave them: the ones Windows makes up from
  // CF_UNICODETEXT (CF_TEXT, CF_OEMTEXT, CF_LOCALE) are left out, since
  // putting the text back makes them again.
  std::vector<std::uint32_t> formats;
  std::wstring text;  // the CF_UNICODETEXT, if any
};

// Nothing when the clipboard cannot be opened.
std::optional<ClipboardSnapshot> clipboard_snapshot();

// Puts `before` back (nothing, or its text alone) with `owner` as the
// clipboard's owner, but only while the clipboard's sequence number is still
// `expected`: a change by another program meanwhile is left alone. True when
// restored.
bool restore_clipboard(const ClipboardSnapshot& before, DWORD expected, HWND owner);

}  // namespace zemo::desktop::win32
