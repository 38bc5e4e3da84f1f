/*
 * Keeps a second client from starting by holding an exclusive flock for as long as the returned
 * object lives; DPI awareness and the work area are stubs here.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "desktop/platform/instance.h"

namespace zemo::desktop {

namespace {

class FlockLock : public InstanceLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<InstanceLock> acquire_single_instance(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // Close-on-exec matters: a program started by the client would otherwise inherit the descriptor
  // and keep the lock held after the client ends.
  int fd = ::open((data_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::make_unique<FlockLock>(-1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    if (errno == EWOULDBLOCK) return nullptr;
    return std::make_unique<FlockLock>(-1);  // a file system without locks
  }
  return std::make_unique<FlockLock>(fd);
}

void enable_dpi_awareness() {}

std::optional<WorkArea> work_area(int, int) { return std::nullopt; }

}  // namespace zemo::desktop
