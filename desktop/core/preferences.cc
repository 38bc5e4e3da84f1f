/*
 * Loads and saves the user's settings as a JSON object. Both directions walk DEFAULTS: loading
 * lays the file's values over a copy of it, and saving writes exactly its keys, filling gaps from
 * it. A missing or malformed file therefore still yields a complete set.
 */
#include "desktop/core/preferences.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/fsutil.h"
#include "common/platform/dirs.h"
#include "common/utf8.h"

namespace zemo::desktop {

// A setting must be listed here to be loaded or saved; other keys in a file are ignored and vanish
// at the next save.
const Preferences DEFAULTS = {
    {"source", "auto"},
    {"target", "zh"},
    {"fallback", "en"},
    {"topmost", true},
    {"auto_speak", false},
    {"hotkey", "ctrl_alt_t"},
    {"auto_selection", false},
    {"copy_fallback", true},
    {"voice", "en-US"},
    {"chinese_action", "reading"},
    {"oxford_enabled", false},
    {"oxford_id", ""},
    {"api_base", DEFAULT_API_BASE},
    {"api_model", ""},
    {"region_hotkey", "ctrl_alt_o"},
};

namespace {

// Only strings and booleans can match, so a default of another type, such as a number, could not
// be changed by the file.
bool same_kind(const Preferences& a, const Preferences& b) {
  if (a.is_string()) return b.is_string();
  if (a.is_boolean()) return b.is_boolean();
  return false;
}

}  // namespace

stdfs::path data_dir() { return platform::user_config_base() / "zemo"; }

stdfs::path preference_path() { return data_dir() / "preferences.json"; }

// Read only when the current file is absent; saving without a path goes to preference_path.
stdfs::path _legacy_path() { return platform::user_config_base() / "ZemoNext" / "preferences.json"; }

Preferences load_preferences(const std::optional<stdfs::path>& path, bool* unreadable) {
  Preferences result = DEFAULTS;
  if (unreadable) *unreadable = false;
  stdfs::path file;
  if (path) {
    file = *path;
  } else {
    file = preference_path();
    std::error_code ec;
    bool current = stdfs::exists(file, ec);
    // If the check itself fails, the current path is kept, since its file may exist.
    if (!current && !ec) {
      stdfs::path legacy = _legacy_path();
      if (stdfs::exists(legacy, ec) && !ec) file = legacy;
    }
  }
  std::string text;
  try {
    text = zemo::fs::read_file(file);
  } catch (const std::exception&) {
    std::error_code ec;
    // Set only for a file that exists but could not be read; a missing file or bad JSON leaves it
    // false.
    if (unreadable) *unreadable = stdfs::exists(file, ec) && !ec;
    return result;
  }
  if (!zemo::utf8::valid(text)) return result;
  // With exceptions off, a syntax error gives a discarded value, which fails the object test
  // below.
  Preferences parsed = Preferences::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return result;
  for (auto it = result.begin(); it != result.end(); ++it) {
    auto found = parsed.find(it.key());
    // A value of the wrong kind is passed over: "topmost": "yes" leaves true.
    if (found != parsed.end() && same_kind(it.value(), *found)) it.value() = *found;
  }
  return result;
}

std::string _format_preferences(const Preferences& values, const char* newline) {
  Preferences out = Preferences::object();
  for (auto it = DEFAULTS.begin(); it != DEFAULTS.end(); ++it) {
    auto found = values.is_object() ? values.find(it.key()) : values.end();
    out[it.key()] = (values.is_object() && found != values.end()) ? *found : it.value();
  }
  std::string text = zemo::json::dump_indented(out);
  if (std::string_view(newline) == "\n") return text;
  // Strings are escaped, so every raw line feed is a line end of the layout.
  std::string converted;
  converted.reserve(text.size() + 32);
  for (char c : text) {
    if (c == '\n') converted += newline;
    else converted.push_back(c);
  }
  return converted;
}

void save_preferences(const Preferences& values, const std::optional<stdfs::path>& path, const char* newline) {
  stdfs::path target = path ? *path : preference_path();
  stdfs::path dir = target.parent_path();
  // A bare file name has an empty parent and needs no directory.
  if (!dir.empty()) stdfs::create_directories(dir);
  std::string content = _format_preferences(values, newline);
  zemo::fs::write_file_atomic(target, ".preferences-", content);
}

}  // namespace zemo::desktop
