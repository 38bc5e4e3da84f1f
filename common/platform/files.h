// Files, directories and renames where the systems differ.
//
// Descriptors are the C runtime's: POSIX file descriptors, or the Windows C
// runtime's (libzip and stdio take those too). Calls on descriptors report
// failure as the C runtime does: -1 (or false) with errno set. Calls on paths
// throw std::system_error / std::filesystem::filesystem_error. Nothing here
// is inherited by child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace zemo::platform {

namespace stdfs = std::filesystem;

// The platform's text line end: CR LF on Windows, LF elsewhere.
extern const char NATIVE_NEWLINE[];

enum class Create {
  Exclusive,  // fails with EEXIST when the name is taken
  Truncate,   // an existing file is emptied
};

int open_for_reading(const stdfs::path& path);
// A final symbolic link is never followed (POSIX); new files are 0644.
int open_for_writing(const stdfs::path& path, Create how);
// A second descriptor for the same open file.
int duplicate_file(int fd);
int close_file(int fd);

struct FileStatus {
  std::uint64_t size = 0;
  bool directory = false;
};
bool file_status(int fd, FileStatus& out);

// > 0 bytes read, 0 at end of file, -1 on error (interruptions retried).
long read_some(int fd, void* buffer, std::size_t size);
// Reads at `offset` without depending on the descriptor's position being
// shared with anyone (POSIX); on Windows the position moves.
long read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
// All of it, or false.
bool write_all(int fd, const void* data, std::size_t size);
// Data on the disk before the call returns.
int sync_file(int fd);

// 0, or the errno value (EEXIST when the name is taken). Owner-only (0700)
// where the system has modes.
int make_directory(const stdfs::path& path);

// Moves `from` over `to` in one step, replacing a file there.
void replace_file(const stdfs::path& from, const stdfs::path& to);

// Moves `from` (a file or directory) to `to` unless something already has
// that name: false then, and both are left as they were. Where the file
// system has no atomic form, a check precedes the rename.
bool rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// Removes `path` with everything below it, links themselves rather than
// what they name; one pass that never waits or repeats. False when
// something is still there (on Windows a file another process has open
// stays until it lets go, and with it its folder). Nothing there: true.
bool remove_tree(const stdfs::path& path) noexcept;

// Whether a failed rename or removal was refused because the file or one in
// the folder is open somewhere (a sharing violation on Windows, EBUSY on
// POSIX) rather than for a lasting reason.
bool in_use_error(const std::error_code& ec);

// Bytes available to this user on the file system holding `dir`.
std::uint64_t free_space(const stdfs::path& dir);

// Nanoseconds since the epoch, at the file system's own resolution.
long long modification_time_ns(const stdfs::path& file);

// The order in which the system's own listings sort names: bytes on POSIX,
// case-insensitive on Windows.
bool file_name_less(const stdfs::path& a, const stdfs::path& b);

}  // namespace zemo::platform
