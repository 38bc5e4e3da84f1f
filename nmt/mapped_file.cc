#include "nmt/mapped_file.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace zemo::nmt {

#ifdef _WIN32

MappedFile::MappedFile(const std::string& path) {
  int wlen = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wpath(wlen > 0 ? wlen : 1, L'\0');
  if (wlen > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wpath.data(), wlen);
  HANDLE f = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  LARGE_INTEGER sz;
  if (!GetFileSizeEx(f, &sz)) {
    CloseHandle(f);
    throw std::runtime_error("cannot read the size of " + path);
  }
  file_ = f;
  size_ = static_cast<std::size_t>(sz.QuadPart);
  if (size_ == 0) return;  // an empty file cannot be mapped; readers see size 0
  HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!m) {
    release();
    throw std::runtime_error("cannot map " + path);
  }
  mapping_ = m;
  void* p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
  if (!p) {
    release();
    throw std::runtime_error("cannot map " + path);
  }
  data_ = static_cast<const std::uint8_t*>(p);
}

void MappedFile::release() noexcept {
  if (data_) UnmapViewOfFile(data_);
  if (mapping_) CloseHandle(static_cast<HANDLE>(mapping_));
  if (file_) CloseHandle(static_cast<HANDLE>(file_));
  data_ = nullptr;
  mapping_ = nullptr;
  file_ = nullptr;
  size_ = 0;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      file_(std::exchange(o.file_, nullptr)),
      mapping_(std::exchange(o.mapping_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    file_ = std::exchange(o.file_, nullptr);
    mapping_ = std::exchange(o.mapping_, nullptr);
  }
  return *this;
}

#else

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
        prefault_ = std::thread([p, n = size_] { ::madvise(p, n, 22 /* MADV_POPULATE_READ */); });
      } catch (const std::system_error&) {
        // No thread: the pages fault in on first use.
      }
    }
#endif
  }
  ::close(fd);
}

void MappedFile::release() noexcept {
  if (prefault_.joinable()) prefault_.join();
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), prefault_(std::move(o.prefault_)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    prefault_ = std::move(o.prefault_);
  }
  return *this;
}

#endif

MappedFile::~MappedFile() { release(); }

}  // namespace zemo::nmt
