// The package store's file operations on Windows: the non-replacing rename
// that makes "already installed" safe against a racing install, free space,
// the atomic replace, exclusive creation, listing order and modification
// times, all on non-ASCII paths.
#include <gtest/gtest.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/fsutil.h"
#include "common/platform/files.h"
#include "support.h"

namespace zemo::wintest {

namespace stdfs = std::filesystem;

namespace {

void write_text(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read_text(const stdfs::path& p) { return fs::read_file(p); }

// A finished package folder as the store stages it.
stdfs::path staged_package(const stdfs::path& root, const std::string& marker) {
  stdfs::path staging = fs::make_unique_dir(root, ".install-");
  stdfs::create_directories(staging / "模型" / "model");
  write_text(staging / "模型" / "model" / "model.bin", marker);
  return staging / "模型";
}

}  // namespace

TEST(Files, RenameNoReplaceMovesAFolderAndRefusesATakenName) {
  TempDir dir;
  stdfs::path first = staged_package(dir.path(), "first");
  stdfs::path dest = dir.path() / "en_中文";
  ASSERT_TRUE(platform::rename_no_replace(first, dest));
  EXPECT_FALSE(stdfs::exists(first));
  EXPECT_EQ(read_text(dest / "model" / "model.bin"), "first");

  // A second package for the same name, a file in the way, an empty folder
  // in the way: each is refused and everything stays as it was.
  stdfs::path second = staged_package(dir.path(), "second");
  EXPECT_FALSE(platform::rename_no_replace(second, dest));
  EXPECT_EQ(read_text(dest / "model" / "model.bin"), "first");
  EXPECT_EQ(read_text(second / "model" / "model.bin"), "second");

  stdfs::path file_dest = dir.path() / "file";
  write_text(file_dest, "keep");
  EXPECT_FALSE(platform::rename_no_replace(second, file_dest));
  EXPECT_EQ(read_text(file_dest), "keep");

  stdfs::path empty_dest = dir.path() / "empty";
  stdfs::create_directory(empty_dest);
  EXPECT_FALSE(platform::rename_no_replace(second, empty_dest));
  EXPECT_TRUE(stdfs::is_empty(empty_dest));
  EXPECT_TRUE(stdfs::exists(second / "model" / "model.bin"));

  // Files move too, and a missing source is an error, not "taken".
  stdfs::path loose = dir.path() / "loose.txt";
  write_text(loose, "x");
  EXPECT_TRUE(platform::rename_no_replace(loose, dir.path() / "moved.txt"));
  EXPECT_THROW(platform::rename_no_replace(dir.path() / "absent", dir.path() / "elsewhere"), stdfs::filesystem_error);
}

TEST(Files, OfRacingInstallsOfOnePairExactlyOneLands) {
  TempDir dir;
  constexpr int kRacers = 8;
  std::vector<stdfs::path> staged;
  for (int i = 0; i < kRacers; ++i) staged.push_back(staged_package(dir.path(), "racer " + std::to_string(i)));
  stdfs::path dest = dir.path() / "de_en";
  std::atomic<int> go{0};
  std::atomic<int> won{0}, refused{0}, failed{0};
  std::vector<int> winner(kRacers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      go.fetch_add(1);
      while (go.load() < kRacers) std::this_thread::yield();
      try {
        if (platform::rename_no_replace(staged[i], dest)) {
          won.fetch_add(1);
          winner[i] = 1;
        } else {
          refused.fetch_add(1);
        }
      } catch (const std::exception&) {
        failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kRacers; ++i) {
    if (winner[i]) {
      EXPECT_EQ(read_text(dest / "model" / "model.bin"), "racer " + std::to_string(i));
      EXPECT_FALSE(stdfs::exists(staged[i]));
    } else {
      // The losers keep their staging folder whole, for the guard to remove.
      EXPECT_EQ(read_text(staged[i] / "model" / "model.bin"), "racer " + std::to_string(i));
    }
  }
}

TEST(Files, FreeSpaceOfAFolderAndOfNothing) {
  TempDir dir;
  std::uint64_t free = platform::free_space(dir.path());
  ULARGE_INTEGER avail, total;
  ASSERT_TRUE(::GetDiskFreeSpaceExW(dir.path().c_str(), &avail, &total, nullptr));
  EXPECT_GT(free, 0u);
  EXPECT_LE(free, total.QuadPart);
  try {
    platform::free_space(dir.path() / "missing" / "deeper");
    FAIL() << "free space of a missing folder";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), dir.path() / "missing" / "deeper");
  }
}

TEST(Files, ReplaceFileSwapsContentsInOneStep) {
  TempDir dir;
  stdfs::path target = dir.path() / "偏好.json";
  write_text(target, "old");
  stdfs::path next = dir.path() / ".next";
  write_text(next, "new");
  platform::replace_file(next, target);
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(stdfs::exists(next));
  // Onto a folder: the system's error, and the source stays.
  write_text(next, "again");
  stdfs::create_directory(dir.path() / "folder");
  EXPECT_THROW(platform::replace_file(next, dir.path() / "folder"), std::system_error);
  EXPECT_TRUE(stdfs::exists(next));
}

TEST(Files, DescriptorsCreateExclusivelyReadAtOffsetsAndAreNotInherited) {
  TempDir dir;
  stdfs::path p = dir.path() / "数据.bin";
  int fd = platform::open_for_writing(p, platform::Create::Exclusive);
  ASSERT_GE(fd, 0);
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  payload[10] = '\n';  // binary: no line end translation
  ASSERT_TRUE(platform::write_all(fd, payload.data(), payload.size()));
  EXPECT_EQ(platform::sync_file(fd), 0);
  EXPECT_EQ(platform::close_file(fd), 0);
  EXPECT_LT(platform::open_for_writing(p, platform::Create::Exclusive), 0);
  EXPECT_EQ(errno, EEXIST);

  int r = platform::open_for_reading(p);
  ASSERT_GE(r, 0);
  platform::FileStatus st;
  ASSERT_TRUE(platform::file_status(r, st));
  EXPECT_EQ(st.size, payload.size());
  EXPECT_FALSE(st.directory);
  char buf[5];
  ASSERT_EQ(platform::read_at(r, buf, 5, 8), 5);
  EXPECT_EQ(std::string(buf, 5), payload.substr(8, 5));
  int d = platform::duplicate_file(r);
  ASSERT_GE(d, 0);
  for (int f : {r, d}) {
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(f)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "descriptor " << f << " would reach a child";
  }
  ASSERT_EQ(platform::read_at(d, buf, 5, payload.size() - 5), 5);
  EXPECT_EQ(std::string(buf, 5), payload.substr(payload.size() - 5));
  EXPECT_EQ(platform::read_at(d, buf, 5, payload.size()), 0);
  platform::close_file(d);
  platform::close_file(r);

  int t = platform::open_for_writing(p, platform::Create::Truncate);
  ASSERT_GE(t, 0);
  platform::close_file(t);
  EXPECT_EQ(stdfs::file_size(p), 0u);

  // A unique directory, then the name taken.
  EXPECT_EQ(platform::make_directory(dir.path() / "新"), 0);
  EXPECT_EQ(platform::make_directory(dir.path() / "新"), EEXIST);
  int dir_fd = platform::open_for_reading(dir.path() / "新");
  if (dir_fd >= 0) {
    // The C runtime may open a folder; then it must say what it is.
    ASSERT_TRUE(platform::file_status(dir_fd, st));
    EXPECT_TRUE(st.directory);
    platform::close_file(dir_fd);
  }
}

TEST(Files, ListingOrderIgnoresCaseAndTimesMoveWithWrites) {
  std::vector<stdfs::path> names = {L"b_en", L"A_fr", L"a_de", L"C_zh", L"Ä_x"};
  std::sort(names.begin(), names.end(), platform::file_name_less);
  std::vector<std::wstring> got;
  for (const auto& n : names) got.push_back(n.native());
  EXPECT_EQ(got, (std::vector<std::wstring>{L"a_de", L"A_fr", L"b_en", L"C_zh", L"Ä_x"}));

  TempDir dir;
  stdfs::path f = dir.path() / "model.bin";
  write_text(f, "1");
  long long before = platform::modification_time_ns(f);
  FILETIME ft;
  ULARGE_INTEGER u;
  u.QuadPart = 116444736000000000ULL + 10000000ULL * 1700000000ULL;  // 2023-11-14, whole seconds
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  HANDLE h = ::CreateFileW(f.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);
  EXPECT_EQ(platform::modification_time_ns(f), 1700000000LL * 1000000000LL);
  EXPECT_NE(platform::modification_time_ns(f), before);
  EXPECT_THROW(platform::modification_time_ns(dir.path() / "missing"), stdfs::filesystem_error);
}

// A tree with a file another holder keeps open (sharing deletion, as a
// loaded model does): one pass removes what it can and says what is left,
// never spinning on the file that is only marked for deletion; once the
// holder lets go, the next pass clears the rest. Folder links go as links.
TEST(Files, RemoveTreeLeavesWhatIsStillOpenAndNeverWaits) {
  TempDir dir;
  stdfs::path tree = dir.path() / L".remove-读者 名";
  stdfs::create_directories(tree / "model");
  stdfs::create_directories(dir.path() / "outside");
  write_text(dir.path() / "outside" / "keep", "x");
  write_text(tree / "metadata.json", "{}");
  write_text(tree / "model" / "model.bin", "weights");
  std::error_code ec;
  stdfs::create_directory_symlink(dir.path() / "outside", tree / "link", ec);  // where links can be made
  HANDLE held = ::CreateFileW((tree / "model" / "model.bin").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::remove_tree(tree));
  EXPECT_FALSE(stdfs::exists(tree / "metadata.json"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "outside" / "keep"));
  ::CloseHandle(held);
  EXPECT_TRUE(platform::remove_tree(tree));
  EXPECT_FALSE(stdfs::exists(tree));
  EXPECT_TRUE(stdfs::exists(dir.path() / "outside" / "keep"));
  EXPECT_TRUE(platform::remove_tree(tree));  // nothing there
}

// A package with a file someone holds open without delete sharing: the
// removal's rename either goes through (the folder moves, as NTFS and Wine
// allow) or is refused with an error the store takes for "in use", never
// for a lasting failure. Renaming the held file itself is always refused.
TEST(Files, RenamesRefusedBecauseOfAnOpenFileAreTakenForInUse) {
  TempDir dir;
  stdfs::path package = dir.path() / L"en_读";
  stdfs::create_directories(package / "model");
  write_text(package / "model" / "model.bin", "weights");
  HANDLE held = ::CreateFileW((package / "model" / "model.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    EXPECT_FALSE(platform::rename_no_replace(package / "model" / "model.bin", package / "moved.bin"));
    ADD_FAILURE() << "renamed a file that is open without delete sharing";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_TRUE(platform::in_use_error(e.code())) << e.code().value() << " " << e.what();
  }
  stdfs::path moved = dir.path() / L".remove-读";
  try {
    EXPECT_TRUE(platform::rename_no_replace(package, moved));
    EXPECT_TRUE(stdfs::exists(moved / "model" / "model.bin"));
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_TRUE(platform::in_use_error(e.code())) << e.code().value() << " " << e.what();
    EXPECT_TRUE(stdfs::exists(package / "model" / "model.bin"));
  }
  ::CloseHandle(held);
  EXPECT_FALSE(platform::in_use_error(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())));
  EXPECT_FALSE(platform::in_use_error(std::make_error_code(std::errc::permission_denied)));
}

}  // namespace zemo::wintest
