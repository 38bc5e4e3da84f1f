#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/platform/mapped_file.h"

namespace zemo::platform {

// The thread that maps the pages in the background; joined before unmapping.
struct MappedFile::Native {
  std::thread prefault;
};

MappedFile::MappedFile() = default;

MappedFile::MappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("cannot stat " + path + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + " is not a regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ > 0) {
    // Not MAP_POPULATE: mapping every page up front would cost a base-size
    // model about 5 ms of its load. The pages are mapped in the background
    // instead (below), while the model is checked and its vocabularies
    // parsed, so that the first translation does not fault on each of them.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      size_ = 0;
      throw std::runtime_error("cannot map " + path + ": " + std::strerror(e));
    }
    data_ = static_cast<const std::uint8_t*>(p);
#ifdef __linux__
    // MADV_POPULATE_READ (Linux 5.14): page tables for the whole file, from
    // the page cache; an older kernel refuses it and nothing changes.
    constexpr std::size_t kPrefaultFrom = 4u << 20;
    if (size_ >= kPrefaultFrom) {
      try {
        auto native = std::make_unique<Native>();
        native->prefault = std::thread([p, n = size_] { ::madvise(p, n, 22 /* MADV_POPULATE_READ */); });
        native_ = std::move(native);
      } catch (const std::system_error&) {
        // No thread: the pages fault in on first use.
      }
    }
#endif
  }
  ::close(fd);
}

void MappedFile::release() noexcept {
  if (native_ && native_->prefault.joinable()) native_->prefault.join();
  native_.reset();
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), native_(std::move(o.native_)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    native_ = std::move(o.native_);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

}  // namespace zemo::platform
