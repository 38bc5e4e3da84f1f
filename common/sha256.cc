/*
 * Adds hexadecimal output and one-call hashing of a string or a file to the streaming Sha256.
 */
#include "common/sha256.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zemo {

std::string Sha256::hex_digest() {
  const auto md = digest();
  static const char* hexd = "0123456789abcdef";
  std::string out;
  out.reserve(md.size() * 2);
  for (std::size_t i = 0; i < md.size(); ++i) {
    // High half first: 0x3A indexes 3 and then 10, giving "3a".
    out.push_back(hexd[md[i] >> 4]);
    out.push_back(hexd[md[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

std::string sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short, so gcount gives the bytes to hash; an empty file adds
    // none.
    h.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets failbit as well, so only badbit means a read error.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  return h.hex_digest();
}

}  // namespace zemo
