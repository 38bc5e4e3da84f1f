/*
 * Creates files and directories under unique names, replaces a target file through a temporary
 * beside it, and reads files whole or in pieces. A name is a prefix plus a random suffix, but it
 * is the failing create of an existing name that settles ownership. A guard holds the temporary's
 * path until the replacement has succeeded, so an error on the way leaves the target as it was. A
 * working directory is locked by its owner, and the sweep for abandoned ones removes a folder only
 * after taking that same lock. Most failures surface as std::system_error.
 */
#include "common/fsutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "common/platform/files.h"

namespace zemo::fs {

std::string random_suffix() {
  // One generator per thread needs no lock; two draws seed it, the first moved to the upper 32
  // bits.
  static thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  char buf[17];
  // Zero-padded to a fixed 16 digits, so 255 gives 00000000000000ff; the 17th byte holds the
  // terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

void RemoveGuard::remove_now() noexcept {
  if (path_.empty()) return;
  platform::remove_tree(path_);
  path_.clear();
}

stdfs::path make_unique_dir(const stdfs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path p = dir / (std::string(prefix) + random_suffix());
    int err = platform::make_directory(p);
    if (err == 0) return p;
    // Only a taken name is worth another try; any other error would meet the next name too.
    if (err != EEXIST) throw std::system_error(err, std::generic_category(), p.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a unique directory");
}

WorkingDir::WorkingDir(const stdfs::path& dir, std::string_view prefix) {
  // A folder can be seen by another process's sweep between its creation and
  // our lock; if that sweep took it, we make another.
  for (int attempt = 0; attempt < 16; ++attempt) {
    stdfs::path p = make_unique_dir(dir, prefix);
    platform::FolderLock lock = platform::FolderLock::try_lock(p);
    if (lock.held()) {
      path_ = std::move(p);
      lock_ = std::move(lock);
      return;
    }
    std::error_code ec;
    // Not recursive, and the error is ignored because the sweep may have removed the folder
    // already.
    stdfs::remove(p, ec);  // empty, and ours
  }
  throw std::system_error(EBUSY, std::generic_category(), "cannot lock a working directory in " + dir.string());
}

void WorkingDir::remove_now() noexcept {
  if (path_.empty()) return;
  if (!lock_.remove_and_release(path_)) platform::remove_tree(path_);
  lock_.release();
  path_.clear();
}

std::size_t remove_abandoned(const stdfs::path& dir, std::initializer_list<std::string_view> prefixes) {
  // Collected first and removed afterwards, so the directory does not change under the iterator.
  std::vector<stdfs::path> candidates;
  try {
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      std::error_code ec;
      // is_directory follows links, so a link to a folder has to be excluded separately.
      if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      const std::u8string name = entry.path().filename().u8string();
      for (std::string_view prefix : prefixes)
        if (name.starts_with(std::u8string_view(reinterpret_cast<const char8_t*>(prefix.data()), prefix.size()))) {
          candidates.push_back(entry.path());
          // A name matching two prefixes is listed once.
          break;
        }
    }
  } catch (const std::exception&) {
    // A listing that fails midway clears what it saw.
  }
  std::size_t removed = 0;
  for (const auto& folder : candidates) {
    platform::FolderLock lock = platform::FolderLock::try_lock(folder);
    // A folder whose lock cannot be taken is left alone and not counted.
    if (lock.held() && lock.remove_and_release(folder)) ++removed;
  }
  return removed;
}

TempFile make_unique_file(const stdfs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path p = dir / (std::string(prefix) + random_suffix());
    int fd = platform::open_for_writing(p, platform::Create::Exclusive);
    if (fd >= 0) return {p, fd};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), p.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot create a unique file");
}

void write_file_atomic(const stdfs::path& target, std::string_view prefix, std::string_view content) {
  stdfs::path dir = target.parent_path();
  // A bare name such as out.txt has an empty parent; the temporary then goes into the current
  // directory.
  if (dir.empty()) dir = ".";
  TempFile tf = make_unique_file(dir, prefix);
  RemoveGuard guard(tf.path);
  // Takes the error by value, since closing the file may overwrite errno.
  auto fail = [&](int e) {
    platform::close_file(tf.fd);
    throw std::system_error(e, std::generic_category(), tf.path.string());
  };
  if (!platform::write_all(tf.fd, content.data(), content.size())) fail(errno);
  // The content is synced before the target's name can refer to it.
  if (platform::sync_file(tf.fd) != 0) fail(errno);
  if (platform::close_file(tf.fd) != 0) throw std::system_error(errno, std::generic_category(), tf.path.string());
  platform::replace_file(tf.path, target);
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
  platform::close_file(fd_);
  fd_ = -1;
}

void AtomicFile::write(std::string_view data) {
  // After a commit or close the descriptor's number may belong to another file, so it is refused
  // here.
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), target_.string());
  if (!platform::write_all(fd_, data.data(), data.size()))
    throw std::system_error(errno, std::generic_category(), guard_.path().string());
}

void AtomicFile::commit(bool flush) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), target_.string());
  const std::string tmp = guard_.path().string();
  if (flush && platform::sync_file(fd_) != 0) throw std::system_error(errno, std::generic_category(), tmp);
  int rc = platform::close_file(fd_);
  // Cleared before the result is checked, so that the destructor does not close the descriptor
  // again after a failed close.
  fd_ = -1;
  if (rc != 0) throw std::system_error(errno, std::generic_category(), tmp);
  platform::replace_file(guard_.path(), target_);
  // Released last: until the replacement succeeds, a throw leaves the guard to remove the
  // temporary.
  guard_.release();
}

// May return fewer than n bytes; 0 means the end of the input.
std::size_t read_some(int fd, char* buf, std::size_t n) {
  long k = platform::read_some(fd, buf, n);
  if (k < 0) throw std::system_error(errno, std::generic_category(), "read");
  return static_cast<std::size_t>(k);
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open need not set errno, hence the fallback.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return s;
}

}  // namespace zemo::fs
