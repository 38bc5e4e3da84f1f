// Start at sign-in: the Run key value written and removed by an installed
// copy of the program, and refused to a development run.
#include <gtest/gtest.h>

#include "desktop/platform/autostart.h"
#include "support.h"

namespace zemo::wintest {

namespace stdfs = std::filesystem;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value() {
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buf[4096];
  DWORD size = sizeof buf, type = 0;
  LONG rc = ::RegQueryValueExW(key, L"zemo", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::wstring(buf, size / sizeof(wchar_t) - 1);
}

std::string ask(const stdfs::path& program, const std::string& what) {
  Helper h(program, {"autostart", what}, /*as_role=*/true);
  return h.read_line(30s).value_or("(no answer)");
}

}  // namespace

TEST(Autostart, AnInstalledCopyWritesAndRemovesTheRunValue) {
  TempDir installed;
  stdfs::path copy = installed.path() / "zemo.exe";
  stdfs::copy_file(self(), copy);
  ASSERT_EQ(ask(copy, "disable"), "ok");  // from whatever state the prefix had
  EXPECT_FALSE(run_value());
  EXPECT_EQ(ask(copy, "query"), "off");

  ASSERT_EQ(ask(copy, "enable"), "ok");
  EXPECT_EQ(run_value(), L"\"" + copy.wstring() + L"\" --background");
  EXPECT_EQ(ask(copy, "query"), "on");

  // A development run neither sees it as on nor may change it.
  EXPECT_FALSE(desktop::autostart::enabled());
  EXPECT_EQ(desktop::autostart::set_enabled(false), "只有安装后的 zemo 可以设置开机启动。");
  EXPECT_TRUE(run_value());

  EXPECT_EQ(ask(copy, "disable"), "ok");
  EXPECT_FALSE(run_value());
  EXPECT_EQ(ask(copy, "query"), "off");
  EXPECT_EQ(ask(copy, "disable"), "ok");  // nothing to remove is no error
}

}  // namespace zemo::wintest
