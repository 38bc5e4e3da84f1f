#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#include "common/platform/files.h"

namespace zemo::platform {

const char NATIVE_NEWLINE[] = "\r\n";

namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

unsigned chunk(std::size_t n) { return static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)); }

}  // namespace

int open_for_reading(const stdfs::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int open_for_writing(const stdfs::path& path, Create how) {
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (how == Create::Exclusive ? _O_EXCL : _O_TRUNC);
  return ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
}

int duplicate_file(int fd) {
  int d = ::_dup(fd);
  if (d < 0) return -1;
  // The C runtime makes the copy inheritable; no child of ours gets it.
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(d));
  if (h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return d;
}

int close_file(int fd) { return ::_close(fd); }

bool file_status(int fd, FileStatus& out) {
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0) return false;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  return true;
}

long read_some(int fd, void* buffer, std::size_t size) { return ::_read(fd, buffer, chunk(size)); }

long read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return ::_read(fd, buffer, chunk(size));
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    int n = ::_write(fd, p, chunk(size));
    if (n < 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int sync_file(int fd) { return ::_commit(fd); }

int make_directory(const stdfs::path& path) { return ::_wmkdir(path.c_str()) == 0 ? 0 : errno; }

void replace_file(const stdfs::path& from, const stdfs::path& to) {
  // A file the reader marked read-only is kept. Windows refuses to move a
  // file over one; some implementations of the call (Wine) do not, so we
  // ask first.
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    throw std::system_error(std::error_code(ERROR_ACCESS_DENIED, std::system_category()), to.string());
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw std::system_error(last_error(), to.string());
}

bool rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move itself refuses a taken name.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  std::error_code err = last_error();
  if (err.value() == ERROR_ALREADY_EXISTS || err.value() == ERROR_FILE_EXISTS) return false;
  // Some refusals of a taken name come as other errors (a directory in the
  // way gives ERROR_ACCESS_DENIED on some file systems).
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(to, ec))) return false;
  throw stdfs::filesystem_error("cannot rename", from, to, err);
}

namespace {

bool remove_tree_at(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ::DeleteFileW(path.c_str()) != 0;
  bool all = true;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The names first, then the removals: a file that is only marked for
    // deletion (still open elsewhere) keeps appearing in listings, and the
    // library's own remove_all keeps trying it for ever.
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    for (const auto& name : names) all = remove_tree_at(path + L"\\" + name) && all;
  }
  // A link to a folder goes as a folder would, without its target's content.
  return ::RemoveDirectoryW(path.c_str()) != 0 && all;
}

}  // namespace

bool remove_tree(const stdfs::path& path) noexcept {
  try {
    return remove_tree_at(path.native());
  } catch (...) {  // out of memory for the names
    return false;
  }
}

bool in_use_error(const std::error_code& ec) {
  // A folder with an open file below it refuses a rename with "access
  // denied" on some file systems; a file open without delete sharing gives a
  // sharing violation.
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY:
      return true;
    default:
      return false;
  }
}

std::uint64_t free_space(const stdfs::path& dir) {
  ULARGE_INTEGER avail;
  if (!::GetDiskFreeSpaceExW(dir.c_str(), &avail, nullptr, nullptr))
    throw stdfs::filesystem_error("cannot query free space", dir, last_error());
  return avail.QuadPart;
}

long long modification_time_ns(const stdfs::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data))
    throw stdfs::filesystem_error("cannot read the modification time", file, last_error());
  // 100 ns ticks since 1601.
  long long ticks = (static_cast<long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    static_cast<long long>(data.ftLastWriteTime.dwLowDateTime);
  constexpr long long kUnixEpochTicks = 116444736000000000LL;
  return (ticks - kUnixEpochTicks) * 100;
}

bool file_name_less(const stdfs::path& a, const stdfs::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  int r = ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE);
  if (r == CSTR_EQUAL) return x < y;
  return r == CSTR_LESS_THAN;
}

}  // namespace zemo::platform
