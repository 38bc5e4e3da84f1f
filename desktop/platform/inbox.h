// The hand-over file between a second launch and the running client: lines
// appended by writers, claimed whole by the reader (renamed, read, removed).
// A writer that opened the file just before the reader claimed it must not
// lose its line, so both sides lock the open file while they work on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zemo::desktop {

// Appends `line` (with its line feed) to `path`, creating it when missing.
// False on any file-system failure.
bool append_to_inbox(const std::filesystem::path& path, const std::string& line);

// Renames `path` to `claimed`, reads it whole and removes it. Nothing when
// there is no inbox or the file system fails (the next check tries again).
std::optional<std::string> claim_inbox(const std::filesystem::path& path, const std::filesystem::path& claimed);

}  // namespace zemo::desktop
