#include "common/install_layout.h"

#include <system_error>

#include "common/platform/self.h"

namespace zemo {

namespace stdfs = std::filesystem;

InstallLayout install_layout_for(const stdfs::path& program) {
  std::error_code ec;
  stdfs::path dir = program.parent_path();
  stdfs::path above = dir.parent_path();
  // Data beside the program wins: a folder copied or installed anywhere,
  // a build tree's own output folders included.
  if (stdfs::exists(dir / "brand", ec)) return {Layout::one_folder, dir};
  // bin/ and tests/ of a build tree.
  if (stdfs::is_regular_file(above / "CMakeCache.txt", ec)) return {Layout::build_tree, above};
  if (dir.filename() == "bin") return {Layout::unix_prefix, above / "share" / "zemo"};
  return {Layout::one_folder, dir};
}

const InstallLayout& install_layout() {
  static const InstallLayout layout = [] {
    stdfs::path exe = platform::executable_path();
    std::error_code ec;
    // Through symbolic links to the program itself (/usr/local/bin/zemo -> /opt/...).
    if (auto real = stdfs::weakly_canonical(exe, ec); !ec) exe = real;
    return install_layout_for(exe);
  }();
  return layout;
}

bool development_run() { return install_layout().kind == Layout::build_tree; }

}  // namespace zemo
