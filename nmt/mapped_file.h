// Read-only memory mapping of a whole file. The mapping lives as long as the
// object; every reader bounds-checks against size().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace zemo::nmt {

class MappedFile {
 public:
  MappedFile() = default;
  // Throws std::runtime_error when the file cannot be opened or mapped.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
#ifdef _WIN32
  void* file_ = nullptr;
  void* mapping_ = nullptr;
#else
  std::thread prefault_;  // maps the pages in the background; joined before unmapping
#endif
};

}  // namespace zemo::nmt
