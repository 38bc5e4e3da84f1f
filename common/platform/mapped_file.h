// Read-only memory mapping of a whole file. The mapping lives as long as the
// object; every reader bounds-checks against size().
//
// Another process may truncate or rewrite the file while it is mapped. On
// Windows it cannot: the file stays open without write sharing (renaming or
// removing the name is allowed and leaves the view as it was). On
// POSIX systems reading a page past a shortened end would raise SIGBUS; a
// process-wide handler replaces the rest of such a mapping with zero pages
// instead (so the read completes, with zeros) and marks it, and changed()
// reports that, or a size or time stamp of the open file that differs from
// when it was mapped. A reader that sees changed() after its work must throw
// its results away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zemo::platform {

class MappedFile {
 public:
  MappedFile();
  // `path` is UTF-8. Throws std::runtime_error when the file cannot be
  // opened or mapped. An empty file maps to size 0.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Whether the file was shortened under the mapping or modified since it
  // was mapped (what the view shows may then be neither the old content nor
  // the new). Cheap: one stat of the open file.
  bool changed() const;

  // What the system holds besides the view itself.
  struct Native;

 private:
  void release() noexcept;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<Native> native_;
};

}  // namespace zemo::platform
