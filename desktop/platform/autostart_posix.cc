// Start at sign-in on Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/zemo.desktop (~/.config by default), that runs
// the program with --background. Only an installed program may switch it: a
// program running from a build tree is a development run.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

#include "common/fsutil.h"
#include "common/install_layout.h"
#include "common/platform/self.h"
#include "common/utf8.h"
#include "desktop/platform/autostart.h"
#include "desktop/core/desktop_entry.h"

namespace zemo::desktop::autostart {

namespace stdfs = std::filesystem;

namespace {

stdfs::path entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  stdfs::path base;
  if (xdg && *xdg && stdfs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : "/";
    }
    base = stdfs::path(home) / ".config";
  }
  return base / "autostart" / "zemo.desktop";
}

constexpr const char* kRefuseDevelopment = "只有安装后的 zemo 可以设置开机启动。";
constexpr const char* kCannotChange = "无法修改开机启动设置。";

}  // namespace

bool enabled() {
  if (development_run()) return false;
  std::ifstream in(entry_path());
  if (!in) return false;
  std::string line;
  bool in_entry = false, has_exec = false, off = false;
  while (std::getline(in, line)) {
    std::string_view l = utf8::strip(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = utf8::strip(l.substr(0, eq)), value = utf8::strip(l.substr(eq + 1));
    if (key == "Exec") has_exec = !value.empty();
    if (key == "Hidden" && value == "true") off = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
  }
  return has_exec && !off;
}

std::optional<std::string> set_enabled(bool value) {
  if (development_run()) return std::string(kRefuseDevelopment);
  stdfs::path path = entry_path();
  std::error_code ec;
  if (!value) {
    stdfs::remove(path, ec);
    if (ec) return std::string(kCannotChange);
    return std::nullopt;
  }
  // The program's own path (/usr/bin/zemo for the package), never the
  // running image, which a later upgrade replaces.
  std::string exe = platform::executable_path().string();
  if (exe.empty()) return std::string(kCannotChange);
  // A line break or another control character cannot stand in an entry.
  for (unsigned char c : exe)
    if (c < 0x20 || c == 0x7f) return std::string(kCannotChange);
  if (!utf8::valid(exe)) return std::string(kCannotChange);
  // TryExec: once the program is uninstalled the session skips the entry
  // (it stays in the reader's home, which removal never touches).
  std::string try_exec;
  for (char c : exe) try_exec += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=zemo\n"
      "Comment=划词翻译\n"
      "TryExec=" + try_exec + "\n"
      "Exec=" + desktop_exec_line({exe, "--background"}) + "\n"
      "Icon=zemo\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  try {
    stdfs::create_directories(path.parent_path());
    fs::write_file_atomic(path, ".zemo.desktop-", content);
  } catch (const std::exception&) {
    return std::string(kCannotChange);
  }
  return std::nullopt;
}

}  // namespace zemo::desktop::autostart
