#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/platform/inbox.h"

namespace zemo::desktop {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);  // closing drops the lock
  }
};

bool lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

bool append_to_inbox(const std::filesystem::path& path, const std::string& line) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
    if (f.fd < 0 || !lock(f.fd)) return false;
    // Claimed between our open and our lock: the reader has this file (or
    // removed it); start again with a fresh inbox.
    struct stat mine {}, named {};
    if (::fstat(f.fd, &mine) != 0) return false;
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != mine.st_ino || named.st_dev != mine.st_dev ||
        mine.st_nlink == 0)
      continue;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(f.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }
  return false;
}

std::optional<std::string> claim_inbox(const std::filesystem::path& path, const std::filesystem::path& claimed) {
  if (::rename(path.c_str(), claimed.c_str()) != 0) return std::nullopt;
  Fd f{::open(claimed.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  // A writer that locked before us finishes its line first; one that locks
  // after us finds the file renamed and writes a fresh inbox.
  if (!lock(f.fd)) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::unlink(claimed.c_str());  // its absence is no error
  return content;
}

}  // namespace zemo::desktop
