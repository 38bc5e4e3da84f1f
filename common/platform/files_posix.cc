/*
 * Carries out the file operations with plain POSIX calls. Functions on descriptors hand back the
 * call's own result and leave errno to the caller, while those that rename or query by path turn
 * errno into an exception. Descriptors get close-on-exec in the call that creates them, so a child
 * started meanwhile by another thread cannot inherit one.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/platform/files.h"

namespace zemo::platform {

const char NATIVE_NEWLINE[] = "\n";

namespace {

[[noreturn]] void throw_errno(int err, const char* what, const stdfs::path& p) {
  throw stdfs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

int open_for_reading(const stdfs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int open_for_writing(const stdfs::path& path, Create how) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (how == Create::Exclusive ? O_EXCL : O_TRUNC);
  return ::open(path.c_str(), flags, 0644);
}

int duplicate_file(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int close_file(int fd) { return ::close(fd); }

bool file_status(int fd, FileStatus& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.directory = S_ISDIR(st.st_mode);
  return true;
}

long read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the loop carries on with
    // the remaining 6. After a failure, what was already written stays in the file.
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int sync_file(int fd) { return ::fsync(fd); }

int make_directory(const stdfs::path& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

void replace_file(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::generic_category(), to.string());
}

bool rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call; both
  // go on to the checked rename below. Other errors are final.
  if (errno != EINVAL && errno != ENOSYS)
    throw stdfs::filesystem_error("cannot rename", from, to, std::error_code(errno, std::generic_category()));
#endif
  // No atomic no-replace rename on this file system: check, then rename.
  std::error_code ec;
  // The link itself is inspected, not its target, so a dangling link also counts as a taken name.
  auto st = stdfs::symlink_status(to, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw stdfs::filesystem_error("cannot inspect", to, ec);
  if (stdfs::exists(st)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw stdfs::filesystem_error("cannot rename", from, to, std::error_code(errno, std::generic_category()));
  return true;
}

bool remove_tree(const stdfs::path& path) noexcept {
  std::error_code ec;
  stdfs::remove_all(path, ec);
  return !ec;
}

bool in_use_error(const std::error_code& ec) {
  return ec.category() == std::generic_category() && (ec.value() == EBUSY || ec.value() == ETXTBSY);
}

std::uint64_t free_space(const stdfs::path& dir) {
  struct statvfs s;
  if (::statvfs(dir.c_str(), &s) != 0) throw_errno(errno, "cannot query free space", dir);
  // Blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000. Both are widened first so that the product is not cut to 32 bits.
  return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

long long modification_time_ns(const stdfs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw_errno(errno, "cannot read the modification time", file);
#ifdef __APPLE__
  return static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
  // Seconds are widened before scaling: 2 s and 5 ns give 2000000005.
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
}

bool file_name_less(const stdfs::path& a, const stdfs::path& b) { return a.native() < b.native(); }

}  // namespace zemo::platform
