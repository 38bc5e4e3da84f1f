#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/platform/folder_lock.h"

namespace zemo::platform {

void FolderLock::release() noexcept {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));  // the lock goes with the open file
  handle_ = kNone;
}

FolderLock FolderLock::try_lock(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FolderLock();
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  // Whoever removed the folder held the lock while doing so; once we have
  // it, the folder must still be the one at that name.
  struct stat mine, now;
  if (r != 0 || ::fstat(fd, &mine) != 0 || mine.st_nlink == 0 || ::lstat(folder.c_str(), &now) != 0 ||
      mine.st_dev != now.st_dev || mine.st_ino != now.st_ino) {
    ::close(fd);
    return FolderLock();
  }
  return FolderLock(fd);
}

bool FolderLock::remove_and_release(const std::filesystem::path& folder) noexcept {
  if (handle_ == kNone) return false;
  // Emptied and removed while still locked: a process that locks it after
  // us finds it gone.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  bool removed = ::rmdir(folder.c_str()) == 0;
  release();
  return removed;
}

}  // namespace zemo::platform
