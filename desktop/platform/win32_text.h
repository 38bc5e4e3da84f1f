// UTF-8 and UTF-16 for the Win32 units (the program's text is UTF-8; the
// Windows API speaks UTF-16).
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace zemo::desktop::win32 {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

inline std::wstring self_program() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

// Names a thread where the system can (Windows 10 and later).
inline void name_thread(const wchar_t* name) {
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  if (!k) return;
  if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k, "SetThreadDescription"))))
    fn(::GetCurrentThread(), name);
}

// One argument of a command line, quoted the way CommandLineToArgvW and the
// C runtime read it back.
inline std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(slashes, L'\\');
      out += arg[i];
    }
  }
  out += L'"';
  return out;
}

}  // namespace zemo::desktop::win32
