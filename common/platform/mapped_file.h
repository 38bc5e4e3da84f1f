// Read-only memory mapping of a whole file. The mapping lives as long as the
// object; every reader bounds-checks against size().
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

  // What the system holds besides the view itself.
  struct Native;

 private:
  void release() noexcept;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<Native> native_;
};

}  // namespace zemo::platform
