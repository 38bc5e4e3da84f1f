// Working folders on Windows: a folder held by a handle that shares neither
// writing nor deleting still takes files and gives up its package by rename,
// others can list it but nobody else can lock or remove it, and once its process is killed the next sweep clears it.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/fsutil.h"
#include "common/platform/files.h"
#include "common/platform/folder_lock.h"
#include "support.h"

namespace zemo::wintest {

namespace stdfs = std::filesystem;
using platform::FolderLock;

namespace {

void write_text(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

TEST(FolderLock, AHeldFolderWorksForItsHolderOnlyAndCannotBeRemoved) {
  TempDir dir;
  stdfs::path folder = dir.path() / L".install-模型";
  stdfs::create_directory(folder);
  FolderLock lock = FolderLock::try_lock(folder);
  ASSERT_TRUE(lock.held());
  EXPECT_FALSE(FolderLock::try_lock(folder).held());

  // Its holder extracts into it and moves the package out, as an install does.
  write_text(folder / L"包" / "model" / "model.bin", "weights");
  ASSERT_TRUE(platform::rename_no_replace(folder / L"包", dir.path() / "en_zh"));
  EXPECT_EQ(fs::read_file(dir.path() / "en_zh" / "model" / "model.bin"), "weights");
  // Neither removed nor renamed under us.
  std::error_code ec;
  stdfs::remove(folder, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(::MoveFileExW(folder.c_str(), (dir.path() / "moved").c_str(), 0));
  EXPECT_TRUE(stdfs::is_directory(folder));

  // Listed by others (a reader's file manager, another install looking in)
  // all the same; removed with everything in it, the lock with it.
  write_text(folder / L"包" / "left", "x");
  ec.clear();
  std::vector<std::wstring> names;
  for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().wstring());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(names, std::vector<std::wstring>{L"包"});
  EXPECT_FALSE(FolderLock::try_lock(folder).held());
  EXPECT_TRUE(lock.remove_and_release(folder));
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(stdfs::exists(folder));

  EXPECT_FALSE(FolderLock::try_lock(dir.path() / "missing").held());
  write_text(dir.path() / "file", "x");
  EXPECT_FALSE(FolderLock::try_lock(dir.path() / "file").held());
}

TEST(FolderLock, AKilledProcessesFolderIsClearedAndALiveOnesStays) {
  TempDir dir;
  write_text(dir.path() / ".install-dead" / "pkg" / "model.bin", "weights");
  write_text(dir.path() / "en_de" / "metadata.json", "{}");
  fs::WorkingDir mine(dir.path(), ".install-");
  write_text(mine.path() / "pkg" / "model.bin", "mine");

  Helper other("hold-working-dir", {narrow(dir.path().native()), ".fetch-"});
  auto line = other.read_line();
  ASSERT_TRUE(line) << "the helper never reported its folder";
  stdfs::path theirs(widen(*line));
  ASSERT_TRUE(stdfs::exists(theirs / "part"));

  EXPECT_EQ(fs::remove_abandoned(dir.path(), {".install-", ".fetch-"}), 1u);
  EXPECT_FALSE(stdfs::exists(dir.path() / ".install-dead"));
  EXPECT_TRUE(stdfs::exists(mine.path() / "pkg" / "model.bin"));
  EXPECT_TRUE(stdfs::exists(theirs / "part"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "en_de" / "metadata.json"));

  // Killed outright: the system closes its handle, and the folder goes.
  other.kill();
  ASSERT_TRUE(other.wait_exit(std::chrono::seconds(10)));
  EXPECT_TRUE(wait_until([&] { return FolderLock::try_lock(theirs).held(); }));
  EXPECT_EQ(fs::remove_abandoned(dir.path(), {".install-", ".fetch-"}), 1u);
  EXPECT_FALSE(stdfs::exists(theirs));
  EXPECT_TRUE(stdfs::exists(mine.path()));

  stdfs::path path = mine.path();
  mine.remove_now();
  EXPECT_FALSE(stdfs::exists(path));
}

}  // namespace zemo::wintest
