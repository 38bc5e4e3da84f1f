/*
 * Installs the per-user menu entry: finds the running program, picks the data directory, then
 * writes the icon and a .desktop file whose Exec line names that program. Failures arrive as
 * exceptions and end as one message and status 1.
 */
#include "launcher/desktop_entry.h"

#include <cstdlib>
#include <iostream>

#include "common/fsutil.h"
#include "common/platform/self.h"
#include "desktop/core/desktop_entry.h"
#include "desktop/ui/app.h"

namespace zemo::launcher {

// A relative XDG_DATA_HOME, such as "data", is ignored. With HOME unset or empty too, the result
// is ./.local/share, relative to the working directory.
std::filesystem::path xdg_data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share";
}

int install_desktop_entry() {
  try {
    auto exe = platform::executable_path();
    if (exe.empty()) throw std::runtime_error("无法确定 zemo 程序的位置。");
    auto base = xdg_data_home();
    auto icon_dir = base / "icons" / "hicolor" / "256x256" / "apps";
    auto app_dir = base / "applications";
    std::filesystem::create_directories(icon_dir);
    std::filesystem::create_directories(app_dir);
    // Read before either file is written, so an unreadable image leaves no menu entry behind.
    std::string icon = fs::read_file(desktop::brand_image_path());
    // The base name zemo must match Icon=zemo below, which looks the icon up by name in the theme
    // directories.
    fs::write_file_atomic(icon_dir / "zemo.png", ".install-", icon);
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=zemo\n"
        "GenericName=Offline translation reading assistant\n"
        "GenericName[zh_CN]=离线划词翻译\n"
        "Comment=Translate the text you select, on your own computer\n"
        "Comment[zh_CN]=选中文字即可在本机离线翻译\n"
        "Exec=" +
        desktop::desktop_exec_line({exe.string()}) +
        "\n"
        "Icon=zemo\n"
        "Terminal=false\n"
        "Categories=Office;Dictionary;Education;Qt;\n"
        "StartupNotify=false\n";
    fs::write_file_atomic(app_dir / "zemo.desktop", ".install-", entry);
    std::cout << (app_dir / "zemo.desktop").string() << "\n" << (icon_dir / "zemo.png").string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zemo: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zemo::launcher
