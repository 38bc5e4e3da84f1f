// File-system helpers for the "."-prefixed temporaries that keep half-written
// files out of sight: a random suffix, a guard that removes its path on every
// failure path, and an atomic whole-file write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/platform/folder_lock.h"

namespace zemo::fs {

namespace stdfs = std::filesystem;

// 16 lower-case hexadecimal characters from a non-deterministic source.
std::string random_suffix();

// Removes `path` (recursively) when destroyed, unless release() was called.
// Never throws from the destructor.
class RemoveGuard {
 public:
  RemoveGuard() = default;
  explicit RemoveGuard(stdfs::path p) : path_(std::move(p)) {}
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  RemoveGuard(RemoveGuard&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~RemoveGuard() { remove_now(); }
  void reset(stdfs::path p) {
    remove_now();
    path_ = std::move(p);
  }
  void release() noexcept { path_.clear(); }
  // Removes now; errors are swallowed (best-effort cleanup).
  void remove_now() noexcept;
  const stdfs::path& path() const noexcept { return path_; }

 private:
  stdfs::path path_;
};

// Creates a new, empty directory `dir/<prefix><random>` exclusively.
stdfs::path make_unique_dir(const stdfs::path& dir, std::string_view prefix);

// A new working folder `dir/<prefix><random>` that this process holds a
// folder lock on for the object's lifetime, so that remove_abandoned() in
// any process leaves it alone while we live and clears it once we are gone
// (killed before our own cleanup ran). Destroyed, it removes itself with
// everything in it.
class WorkingDir {
 public:
  WorkingDir(const stdfs::path& dir, std::string_view prefix);
  ~WorkingDir() { remove_now(); }
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;
  const stdfs::path& path() const noexcept { return path_; }
  // Removes it now; errors are swallowed (best-effort cleanup).
  void remove_now() noexcept;

 private:
  stdfs::path path_;
  platform::FolderLock lock_;
};

// Removes the folders directly in `dir` whose names start with one of
// `prefixes` and that no live process holds (see WorkingDir). Returns how
// many went. Never throws: what cannot be removed now is left for next time.
std::size_t remove_abandoned(const stdfs::path& dir, std::initializer_list<std::string_view> prefixes);

// Creates a new file `dir/<prefix><random>` exclusively (O_EXCL) and returns
// its path and an open descriptor (POSIX) / handle-compatible fd.
struct TempFile {
  stdfs::path path;
  int fd = -1;
};
TempFile make_unique_file(const stdfs::path& dir, std::string_view prefix);

// Writes `content` to `target` through an exclusive temporary named
// `<prefix><random>` in the same directory and one rename over `target`.
// On any failure the temporary is removed and `target` is unchanged.
void write_file_atomic(const stdfs::path& target, std::string_view prefix, std::string_view content);

// A file written piece by piece through an exclusive temporary
// `<prefix><random>` beside `target`. commit() renames it over `target`,
// after flushing it to disk unless told not to; destroyed before that, it
// removes the temporary, so a failure leaves neither a half-written target
// nor a stray temporary.
class AtomicFile {
 public:
  AtomicFile(stdfs::path target, std::string_view prefix);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  void write(std::string_view data);  // std::system_error on failure
  void commit(bool flush = true);
  const stdfs::path& temporary() const noexcept { return guard_.path(); }

 private:
  void close_now() noexcept;
  stdfs::path target_;
  RemoveGuard guard_;
  int fd_ = -1;
};

// Reads at most `n` bytes from descriptor `fd`, waiting only until some have
// arrived: a pipe or a terminal gives what is there, a file a full block.
// 0 at the end of the input; std::system_error on failure.
std::size_t read_some(int fd, char* buf, std::size_t n);

// Reads a whole file as bytes; throws std::system_error on failure.
std::string read_file(const stdfs::path& path);

}  // namespace zemo::fs
