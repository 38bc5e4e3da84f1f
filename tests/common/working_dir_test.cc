// Working folders and their locks: a folder in use is never cleared, one
// whose process died is, and the lock goes with the process however it ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/fsutil.h"
#include "common/platform/folder_lock.h"

namespace zemo::fs {
namespace {

using platform::FolderLock;

struct Scratch {
  stdfs::path dir = make_unique_dir(stdfs::temp_directory_path(), "zemo-working-");
  ~Scratch() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Another process that makes a working folder in `dir`, fills it, tells us
// its path on a pipe and then waits to be killed.
struct Holder {
  pid_t pid = -1;
  stdfs::path folder;

  Holder(const stdfs::path& dir, const char* prefix) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      try {
        WorkingDir work(dir, prefix);
        put(work.path() / "pkg" / "model.bin", "weights");
        std::string line = work.path().string() + "\n";
        if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(2);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(3);
      }
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;  // ends with the child, at worst
    ::close(fds[0]);
    folder = line;
  }
  // SIGKILL: no destructor, no cleanup of its own.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { kill(); }
};

TEST(FolderLock, OneHolderAtATimeAndNoneForAMissingFolder) {
  Scratch s;
  const stdfs::path folder = s.dir / "f";
  stdfs::create_directory(folder);
  {
    FolderLock first = FolderLock::try_lock(folder);
    ASSERT_TRUE(first.held());
    // Locks are per object: a second one in the same process fails too.
    EXPECT_FALSE(FolderLock::try_lock(folder).held());
    FolderLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(FolderLock::try_lock(folder).held());
    moved.release();
    EXPECT_TRUE(FolderLock::try_lock(folder).held());
  }
  EXPECT_FALSE(FolderLock::try_lock(s.dir / "missing").held());
  put(s.dir / "file", "x");
  EXPECT_FALSE(FolderLock::try_lock(s.dir / "file").held());
  // Not a link to somebody else's folder.
  stdfs::create_directory_symlink(folder, s.dir / "link");
  EXPECT_FALSE(FolderLock::try_lock(s.dir / "link").held());

  // Removed with everything in it, and the lock with it; a link inside is
  // removed, never followed.
  put(s.dir / "outside" / "keep", "x");
  put(folder / "pkg" / "model" / "model.bin", "weights");
  stdfs::create_directory_symlink(s.dir / "outside", folder / "pkg" / "out");
  FolderLock lock = FolderLock::try_lock(folder);
  ASSERT_TRUE(lock.held());
  EXPECT_TRUE(lock.remove_and_release(folder));
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(stdfs::exists(s.dir / "outside" / "keep"));
  EXPECT_FALSE(lock.remove_and_release(folder));  // holds nothing any more
}

TEST(WorkingDir, LiveFoldersStayAbandonedOnesGo) {
  Scratch s;
  // Left by runs that ended without cleaning up: nobody holds them.
  put(s.dir / ".install-dead" / "pkg" / "model" / "model.bin", "weights");
  stdfs::create_directory(s.dir / ".fetch-dead");
  // Names the sweep never touches, whatever their state.
  put(s.dir / "en_de" / "metadata.json", "{}");
  put(s.dir / ".install-file", "not a folder");
  stdfs::create_directory(s.dir / ".other-dead");

  WorkingDir mine(s.dir, ".install-");
  put(mine.path() / "pkg" / "model.bin", "weights");
  Holder other(s.dir, ".fetch-");
  ASSERT_TRUE(stdfs::is_directory(other.folder)) << other.folder;

  EXPECT_EQ(remove_abandoned(s.dir, {".install-", ".fetch-"}), 2u);
  EXPECT_FALSE(stdfs::exists(s.dir / ".install-dead"));
  EXPECT_FALSE(stdfs::exists(s.dir / ".fetch-dead"));
  EXPECT_TRUE(stdfs::exists(mine.path() / "pkg" / "model.bin"));
  EXPECT_TRUE(stdfs::exists(other.folder / "pkg" / "model.bin"));
  EXPECT_TRUE(stdfs::exists(s.dir / "en_de" / "metadata.json"));
  EXPECT_TRUE(stdfs::exists(s.dir / ".install-file"));
  EXPECT_TRUE(stdfs::exists(s.dir / ".other-dead"));

  // Killed outright, the other process's lock goes with it and its folder
  // is cleared by the next sweep; ours stays until we are done.
  other.kill();
  EXPECT_TRUE(stdfs::exists(other.folder));
  EXPECT_TRUE(FolderLock::try_lock(other.folder).held());
  EXPECT_EQ(remove_abandoned(s.dir, {".install-", ".fetch-"}), 1u);
  EXPECT_FALSE(stdfs::exists(other.folder));
  EXPECT_TRUE(stdfs::exists(mine.path()));

  const stdfs::path path = mine.path();
  mine.remove_now();
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(remove_abandoned(s.dir, {".install-", ".fetch-"}), 0u);
  EXPECT_EQ(remove_abandoned(s.dir / "missing", {".install-"}), 0u);
}

TEST(WorkingDir, ConcurrentSweepsNeverTakeAFolderBeingMade) {
  // Folders are made and locked while other threads sweep as fast as they
  // can: every folder a WorkingDir hands out must still be there, whole.
  Scratch s;
  std::atomic<bool> done{false};
  std::vector<std::thread> sweepers;
  for (int i = 0; i < 3; ++i)
    sweepers.emplace_back([&] {
      while (!done.load()) remove_abandoned(s.dir, {".install-"});
    });
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    WorkingDir work(s.dir, ".install-");
    // Never recreating the folder: a swept one shows as a failed write.
    std::ofstream out(work.path() / "file");
    out << "x";
    out.close();
    if (!out || !stdfs::exists(work.path() / "file")) ++lost;
  }
  done.store(true);
  for (auto& t : sweepers) t.join();
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(stdfs::is_empty(s.dir));
}

}  // namespace
}  // namespace zemo::fs
