/*
 * Answers questions about the running process through the wide Windows API and hands text back as
 * UTF-8. Paths and variables are read in a loop that enlarges the buffer until the result fits,
 * while conversions to UTF-8 first ask for the length and then fill a string of that size.
 */
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <vector>

#include "common/platform/self.h"

namespace zemo::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that was cut short returns the full buffer size, so only a smaller n is a complete
    // path.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path self_image() { return executable_path(); }

std::string environment_utf8(const char* name) {
  std::wstring wname;
  for (const char* c = name; *c; ++c) wname += static_cast<wchar_t>(static_cast<unsigned char>(*c));  // ASCII names
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    // On success n leaves out the terminator. A value of 100 characters first returns 101, the
    // buffer grows to that, and the next call returns 100, which fits. The loop also covers a
    // value that grows between two calls.
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
  int len = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), len, nullptr, nullptr);
  return out;
}

void binary_standard_streams() {
  for (std::FILE* f : {stdin, stdout, stderr}) ::_setmode(::_fileno(f), _O_BINARY);
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int wargc = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
  // When the wide parse fails or disagrees with argc, argv is passed on as it came.
  if (wargv == nullptr || wargc != argc) {
    if (wargv) ::LocalFree(wargv);
    return std::vector<std::string>(argv, argv + argc);
  }
  for (int i = 0; i < wargc; ++i) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    // Length -1 makes n include the terminator: "é" gives n = 3 and a string of 2 bytes.
    std::string u(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, u.data(), n, nullptr, nullptr);
    out.push_back(std::move(u));
  }
  ::LocalFree(wargv);
  return out;
}

}  // namespace zemo::platform
