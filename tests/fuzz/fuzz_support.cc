/*
 * Gives fuzz targets one scratch directory per process and a search for entries by name prefix.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdlib>
#include <system_error>

#include "common/fsutil.h"

namespace zemo::fuzz {

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto base = std::filesystem::temp_directory_path();
    return zemo::fs::make_unique_dir(base, "zemo-fuzz-");
  }();
  return dir;
}

bool has_entry_with_prefix(const std::filesystem::path& dir, const std::string& prefix) {
  std::error_code ec;
  // An error opening or reading `dir` ends the loop, so the answer is false, as for no match.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace zemo::fuzz
