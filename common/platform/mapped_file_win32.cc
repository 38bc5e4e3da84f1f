#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdexcept>
#include <utility>

#include "common/platform/mapped_file.h"

namespace zemo::platform {

// The file stays open, shared for reading and deleting but not for writing:
// nobody rewrites it under the view, while the store can still rename the
// package away and remove it (the view keeps the old content).
struct MappedFile::Native {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  ~Native() {
    if (mapping) ::CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("cannot open " + s + ": the path is not valid UTF-8");
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

MappedFile::MappedFile() = default;

MappedFile::MappedFile(const std::string& path) {
  auto native = std::make_unique<Native>();
  native->file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (native->file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(native->file, &info))
    throw std::runtime_error("cannot read the size of " + path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw std::runtime_error(path + " is not a regular file");
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > SIZE_MAX) throw std::runtime_error("cannot map " + path + ": too large");
  if (size > 0) {
    // An empty file cannot be mapped; readers see size 0.
    native->mapping = ::CreateFileMappingW(native->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!native->mapping) throw std::runtime_error("cannot map " + path);
    void* p = ::MapViewOfFile(native->mapping, FILE_MAP_READ, 0, 0, 0);
    if (!p) throw std::runtime_error("cannot map " + path);
    data_ = static_cast<const std::uint8_t*>(p);
  }
  size_ = static_cast<std::size_t>(size);
  native_ = std::move(native);
}

void MappedFile::release() noexcept {
  if (data_) ::UnmapViewOfFile(data_);
  native_.reset();
  data_ = nullptr;
  size_ = 0;
}

// Nobody else can open the file for writing while it is open here (share
// mode above), nor shorten a file that has a mapping; a rename or removal
// of the name leaves the mapped content as it was.
bool MappedFile::changed() const { return false; }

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
