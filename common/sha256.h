// Streaming SHA-256 with lower-case hexadecimal output. The digest itself
// comes from the system's cryptography (common/platform/sha256_*.cc).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zemo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // 64 lower-case hexadecimal digits; the object must not be updated after.
  std::string hex_digest();
  // The 32 raw bytes; the object must not be updated after.
  std::array<unsigned char, 32> digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
// Hashes a file in 1 MiB chunks; throws std::system_error if unreadable.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace zemo
