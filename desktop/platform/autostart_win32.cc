// Start at sign-in on Windows: the per-user Run key. Only an installed
// program may switch it: a program running from a build tree is a
// development run.
#include <filesystem>

#include <windows.h>

#include "common/install_layout.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/win32_text.h"

namespace zemo::desktop::autostart {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"zemo";

}  // namespace

bool enabled() {
  if (development_run()) return false;
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  LONG rc = ::RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size);
  ::RegCloseKey(key);
  // Data holds at least one character besides the terminating NUL.
  return rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > sizeof(wchar_t);
}

std::optional<std::string> set_enabled(bool value) {
  if (development_run()) return std::string("只有安装后的 zemo 可以设置开机启动。");
  const std::string fail = "无法修改开机启动设置。";
  HKEY key;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return fail;
  LONG rc;
  if (value) {
    std::wstring data = L"\"" + win32::self_program() + L"\" --background";
    rc = ::RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = ::RegDeleteValueW(key, kValue);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return fail;
  return std::nullopt;
}

}  // namespace zemo::desktop::autostart
