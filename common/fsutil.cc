#include "common/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

namespace zemo::fs {

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

void RemoveGuard::remove_now() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
  path_.clear();
}

stdfs::path make_unique_dir(const stdfs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path p = dir / (std::string(prefix) + random_suffix());
#ifdef _WIN32
    if (::_wmkdir(p.c_str()) == 0) return p;
#else
    if (::mkdir(p.c_str(), 0700) == 0) return p;
#endif
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), p.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a unique directory");
}

TempFile make_unique_file(const stdfs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path p = dir / (std::string(prefix) + random_suffix());
#ifdef _WIN32
    int fd = ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
    if (fd >= 0) return {p, fd};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), p.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a unique file");
}

void write_file_atomic(const stdfs::path& target, std::string_view prefix, std::string_view content) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  TempFile tf = make_unique_file(dir, prefix);
  RemoveGuard guard(tf.path);
  std::size_t off = 0;
  auto fail = [&](int e) {
#ifdef _WIN32
    ::_close(tf.fd);
#else
    ::close(tf.fd);
#endif
    throw std::system_error(e, std::generic_category(), tf.path.string());
  };
  while (off < content.size()) {
#ifdef _WIN32
    int n = ::_write(tf.fd, content.data() + off, static_cast<unsigned>(content.size() - off));
#else
    ssize_t n = ::write(tf.fd, content.data() + off, content.size() - off);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  if (::_commit(tf.fd) != 0) fail(errno);
  if (::_close(tf.fd) != 0) throw std::system_error(errno, std::generic_category(), tf.path.string());
  if (!MoveFileExW(tf.path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), target.string());
#else
  if (::fsync(tf.fd) != 0) fail(errno);
  if (::close(tf.fd) != 0) throw std::system_error(errno, std::generic_category(), tf.path.string());
  if (::rename(tf.path.c_str(), target.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), target.string());
#endif
  guard.release();
}

AtomicFile::AtomicFile(stdfs::path target, std::string_view prefix) : target_(std::move(target)) {
  stdfs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  TempFile tf = make_unique_file(dir, prefix);
  guard_.reset(tf.path);
  fd_ = tf.fd;
}

AtomicFile::~AtomicFile() { close_now(); }  // the guard then removes the temporary

void AtomicFile::close_now() noexcept {
  if (fd_ < 0) return;
#ifdef _WIN32
  ::_close(fd_);
#else
  ::close(fd_);
#endif
  fd_ = -1;
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), target_.string());
  while (!data.empty()) {
#ifdef _WIN32
    int n = ::_write(fd_, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
#else
    ssize_t n = ::write(fd_, data.data(), data.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), guard_.path().string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit(bool flush) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), target_.string());
  const std::string tmp = guard_.path().string();
#ifdef _WIN32
  if (flush && ::_commit(fd_) != 0) throw std::system_error(errno, std::generic_category(), tmp);
  int rc = ::_close(fd_);
  fd_ = -1;
  if (rc != 0) throw std::system_error(errno, std::generic_category(), tmp);
  if (!MoveFileExW(guard_.path().c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), target_.string());
#else
  if (flush && ::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), tmp);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) throw std::system_error(errno, std::generic_category(), tmp);
  if (::rename(guard_.path().c_str(), target_.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), target_.string());
#endif
  guard_.release();
}

std::size_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
#ifdef _WIN32
    int k = ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
#else
    ssize_t k = ::read(fd, buf, n);
#endif
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return s;
}

}  // namespace zemo::fs
