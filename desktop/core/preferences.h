// The preference file and the per-user data directory of the desktop client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json_write.h"
#include "common/platform/files.h"

namespace zemo::desktop {

namespace stdfs = std::filesystem;

// Preferences are a JSON object holding exactly the keys of DEFAULTS, in
// their order; every value is a string or a boolean.
using Preferences = zemo::json::Json;

// The fifteen keys with their defaults, in file order (the last, the
// screen capture's hotkey, came after the first fourteen).
extern const Preferences DEFAULTS;

// The default base of the chat API (version 1).
inline constexpr const char* DEFAULT_API_BASE = "https://api.openai.com/v1";

// "zemo" under %APPDATA%, or under ~/.config when APPDATA is unset or empty.
// Creates nothing.
stdfs::path data_dir();
stdfs::path preference_path();
// "ZemoNext/preferences.json" under the same base; only ever read.
stdfs::path _legacy_path();

// Never fails: whatever cannot be used keeps its default. Without a path,
// the current file is read, or the legacy one while the current is missing.
// `unreadable`, when given, tells whether the file is there but could not
// be read (another program holding it, say): the defaults then stand in
// for settings that still exist.
Preferences load_preferences(const std::optional<stdfs::path>& path = std::nullopt, bool* unreadable = nullptr);

// The bytes of the file for `values` (DEFAULTS filled in, extra keys
// dropped), with `newline` as the line end.
std::string _format_preferences(const Preferences& values, const char* newline);

// The platform's text line end: CR LF on Windows, LF elsewhere.
using zemo::platform::NATIVE_NEWLINE;

// Writes through an exclusive ".preferences-" temporary and one atomic
// rename. File-system failures reach the caller (std::system_error /
// std::filesystem::filesystem_error) after the temporary is removed.
void save_preferences(const Preferences& values, const std::optional<stdfs::path>& path = std::nullopt,
                      const char* newline = NATIVE_NEWLINE);

}  // namespace zemo::desktop
