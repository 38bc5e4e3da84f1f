#include "common/fsutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zemo::fs {
namespace {

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicFile, TargetChangesOnlyOnCommit) {
  const stdfs::path dir = make_unique_dir(stdfs::temp_directory_path(), "zemo-atomic-");
  RemoveGuard cleanup(dir);
  const auto target = dir / "out.txt";
  {
    std::ofstream(target) << "old";
  }
  for (bool flush : {true, false}) {
    {
      // Abandoned half-way: the old content stays and the temporary goes.
      AtomicFile f(target, ".out.txt.");
      f.write("half ");
      EXPECT_EQ(f.temporary().parent_path(), dir);
      EXPECT_EQ(names(dir).size(), 2u);
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names(dir), std::vector<std::string>{"out.txt"});

    AtomicFile f(target, ".out.txt.");
    f.write("new ");
    f.write(std::string(100000, 'x'));
    EXPECT_EQ(slurp(target), "old");
    f.commit(flush);
    EXPECT_EQ(slurp(target), "new " + std::string(100000, 'x'));
    EXPECT_EQ(names(dir), std::vector<std::string>{"out.txt"});
    EXPECT_THROW(f.write("more"), std::system_error);  // committed: nothing more goes in
    std::ofstream(target) << "old";
  }
  EXPECT_THROW(AtomicFile(dir / "missing" / "out.txt", "."), std::system_error);
}

}  // namespace
}  // namespace zemo::fs
