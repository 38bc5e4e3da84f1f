// Helpers shared by the fuzz targets.
#pragma once

#include <filesystem>
#include <string>

namespace zemo::fuzz {

// A scratch directory made once per fuzzing process.
const std::filesystem::path& scratch_dir();
// Entries of `dir` whose names start with `prefix`.
bool has_entry_with_prefix(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace zemo::fuzz
