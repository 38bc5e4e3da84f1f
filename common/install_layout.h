// Where the program's own files are, found from where the program itself
// is, so one build runs from its build tree and from any installed copy:
//   build tree      <build>/bin/zemo         data in <build> (tests in <build>/tests too)
//   Unix install    <prefix>/bin/zemo        data in <prefix>/share/zemo
//   one folder      <dir>/zemo(.exe)         data in <dir> (Windows)
#pragma once

#include <filesystem>

namespace zemo {

enum class Layout { build_tree, unix_prefix, one_folder };

struct InstallLayout {
  Layout kind;
  // The base of the program's data: "brand" and the like are below it.
  std::filesystem::path data_dir;
};

// The layout a program at `program` belongs to: "brand" beside the program
// means its data is there; otherwise a folder beside CMake's cache is a
// build tree's output folder; otherwise a "bin" folder is a Unix prefix's;
// anything else keeps its data beside the program.
InstallLayout install_layout_for(const std::filesystem::path& program);

// Of the running program (worked out once).
const InstallLayout& install_layout();

// A program running from the build tree that made it: it must not register
// itself with the desktop as the installed program.
bool development_run();

}  // namespace zemo
