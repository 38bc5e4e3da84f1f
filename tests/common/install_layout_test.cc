#include "common/install_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/platform/self.h"

namespace zemo {
namespace {

namespace stdfs = std::filesystem;

void touch(const stdfs::path& p) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(InstallLayout, FoundFromWhereTheProgramIs) {
  const stdfs::path t = fs::make_unique_dir(stdfs::temp_directory_path(), "zemo-layout-");
  touch(t / "build" / "CMakeCache.txt");
  touch(t / "usr" / "share" / "zemo" / "brand" / "zemo-teacher-256.png");
  touch(t / "win" / "brand" / "zemo-teacher-256.png");
  touch(t / "dist" / "bin" / "brand" / "zemo.ico");
  touch(t / "build" / "dist" / "brand" / "zemo.ico");
  struct Case {
    stdfs::path program;
    Layout kind;
    stdfs::path data;
  };
  const std::vector<Case> cases = {
      {t / "build" / "bin" / "zemo", Layout::build_tree, t / "build"},
      {t / "build" / "tests" / "ui_test", Layout::build_tree, t / "build"},
      {t / "usr" / "bin" / "zemo", Layout::unix_prefix, t / "usr" / "share" / "zemo"},
      // A prefix whose data is missing is still a prefix (the files may be missing).
      {t / "opt" / "bin" / "zemo", Layout::unix_prefix, t / "opt" / "share" / "zemo"},
      {t / "win" / "zemo.exe", Layout::one_folder, t / "win"},
      {t / "dist" / "bin" / "zemo.exe", Layout::one_folder, t / "dist" / "bin"},
      // A folder installed inside a build tree keeps its own data.
      {t / "build" / "dist" / "zemo.exe", Layout::one_folder, t / "build" / "dist"},
      {t / "elsewhere" / "zemo", Layout::one_folder, t / "elsewhere"},
  };
  for (const auto& c : cases) {
    InstallLayout got = install_layout_for(c.program);
    EXPECT_EQ(got.kind, c.kind) << c.program;
    EXPECT_EQ(got.data_dir, c.data) << c.program;
  }
  stdfs::remove_all(t);
}

TEST(InstallLayout, ThisTestRunsFromTheBuildTree) {
  EXPECT_EQ(install_layout().kind, Layout::build_tree);
  EXPECT_TRUE(development_run());
  EXPECT_TRUE(stdfs::is_regular_file(install_layout().data_dir / "CMakeCache.txt"));
}

TEST(SelfImage, StartsThisVeryProgram) {
  // The same file as the program's path, while that file is in place.
  EXPECT_TRUE(stdfs::equivalent(platform::self_image(), platform::executable_path()));
}

}  // namespace
}  // namespace zemo
