// Start at sign-in: the XDG autostart entry, written by an installed copy of
// the program (a copy outside the build tree) and refused in a development run.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/platform/autostart.h"
#include "helpers.h"
#include "support.h"

namespace zemo::desktop {
namespace {

namespace stdfs = std::filesystem;
using test::sh;

std::string run_copy(const stdfs::path& exe, const std::string& env, const std::string& what) {
  return sh("env " + env + " '" + exe.string() + "' --test-autostart " + what);
}

TEST(AutostartXdg, InstalledCopyWritesTheEntryWithItsPathQuoted) {
  test::TempDir dir;
  // A directory name with the characters an Exec line must quote and escape.
  stdfs::path bin = dir / "my \"apps\" $HOME 100%";
  stdfs::create_directories(bin);
  stdfs::path exe = bin / "zemo";
  stdfs::copy_file(test::self_exe(), exe);
  stdfs::permissions(exe, stdfs::perms::owner_all);
  std::string env = "XDG_CONFIG_HOME=" + (dir / "config").string();
  stdfs::path entry = dir / "config" / "autostart" / "zemo.desktop";

  EXPECT_EQ(run_copy(exe, env, "state"), "off");
  EXPECT_EQ(run_copy(exe, env, "on"), "ok");
  std::string text = test::read_file(entry);
  std::string quoted = "\"" + (dir / "my \\\\\"apps\\\\\" \\\\$HOME 100%%").string() + "/zemo\"";
  EXPECT_NE(text.find("\nExec=" + quoted + " --background\n"), std::string::npos) << text;
  // Skipped by the session once the program is gone: a plain string value.
  EXPECT_NE(text.find("\nTryExec=" + exe.string() + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(run_copy(exe, env, "state"), "on");
  // No temporary left beside it.
  EXPECT_EQ(test::list_dir(dir / "config" / "autostart"), std::vector<std::string>{"zemo.desktop"});
  // An entry the desktop was told to hide counts as off.
  test::write_file(entry, text + "Hidden=true\n");
  EXPECT_EQ(run_copy(exe, env, "state"), "off");
  EXPECT_EQ(run_copy(exe, env, "off"), "ok");
  EXPECT_FALSE(stdfs::exists(entry));
  EXPECT_EQ(run_copy(exe, env, "off"), "ok");

  // Without XDG_CONFIG_HOME (or with a relative one), ~/.config.
  std::string home_env = "-u XDG_CONFIG_HOME HOME=" + (dir / "home").string();
  EXPECT_EQ(run_copy(exe, home_env, "on"), "ok");
  EXPECT_TRUE(stdfs::exists(dir / "home" / ".config" / "autostart" / "zemo.desktop"));
  EXPECT_EQ(run_copy(exe, "XDG_CONFIG_HOME=relative HOME=" + (dir / "home").string(), "state"), "on");

  // A place that cannot take the entry.
  test::write_file(dir / "blocked", "");
  EXPECT_EQ(run_copy(exe, "XDG_CONFIG_HOME=" + (dir / "blocked").string(), "on"), "无法修改开机启动设置。");
}

TEST(AutostartXdg, DevelopmentRunRefuses) {
  test::TempDir dir;
  std::string env = "XDG_CONFIG_HOME=" + (dir / "config").string();
  // This test program runs from inside the build tree.
  EXPECT_EQ(sh("env " + env + " " + test::self_exe() + " --test-autostart on"), "只有安装后的 zemo 可以设置开机启动。");
  EXPECT_FALSE(stdfs::exists(dir / "config"));
  test::write_file(dir / "config" / "autostart" / "zemo.desktop", "[Desktop Entry]\nExec=zemo --background\n");
  EXPECT_EQ(sh("env " + env + " " + test::self_exe() + " --test-autostart state"), "off");
}

}  // namespace
}  // namespace zemo::desktop
