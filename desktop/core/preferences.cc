#include "desktop/core/preferences.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/fsutil.h"
#include "common/utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace zemo::desktop {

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
};

namespace {

#ifdef _WIN32
std::optional<stdfs::path> env_path(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  if (v == nullptr || *v == L'\0') return std::nullopt;
  return stdfs::path(v);
}

stdfs::path home_dir() {
  if (auto p = env_path(L"USERPROFILE")) return *p;
  auto drive = env_path(L"HOMEDRIVE");
  auto rest = env_path(L"HOMEPATH");
  if (drive && rest) return stdfs::path(drive->native() + rest->native());
  return stdfs::path(L"C:\\");
}

stdfs::path config_base() {
  if (auto p = env_path(L"APPDATA")) return *p;
  return home_dir() / ".config";
}
#else
std::optional<stdfs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return stdfs::path(v);
}

stdfs::path home_dir() {
  if (auto p = env_path("HOME")) return *p;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

// APPDATA is honoured off Windows too, so one rule places the directory
// everywhere; then the desktop's own XDG_CONFIG_HOME (absolute only, as the
// XDG rules say).
stdfs::path config_base() {
  if (auto p = env_path("APPDATA")) return *p;
  if (auto p = env_path("XDG_CONFIG_HOME"); p && p->is_absolute()) return *p;
  return home_dir() / ".config";
}
#endif

bool same_kind(const Preferences& a, const Preferences& b) {
  if (a.is_string()) return b.is_string();
  if (a.is_boolean()) return b.is_boolean();
  return false;
}

#ifdef _WIN32
std::system_error last_error(const stdfs::path& p) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), p.string());
}

// CREATE_NEW is the exclusive create; MoveFileExW replaces the target in one step.
void write_atomic_windows(const stdfs::path& target, const std::string& content) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  stdfs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / (".preferences-" + zemo::fs::random_suffix());
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) throw last_error(tmp);
  }
  if (h == INVALID_HANDLE_VALUE) throw std::system_error(EEXIST, std::generic_category(), tmp.string());
  zemo::fs::RemoveGuard guard(tmp);
  std::size_t off = 0;
  while (off < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - off, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, content.data() + off, chunk, &written, nullptr)) {
      auto err = last_error(tmp);
      ::CloseHandle(h);
      throw err;
    }
    off += written;
  }
  if (!::FlushFileBuffers(h)) {
    auto err = last_error(tmp);
    ::CloseHandle(h);
    throw err;
  }
  if (!::CloseHandle(h)) throw last_error(tmp);
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw last_error(target);
  guard.release();
}
#endif

}  // namespace

stdfs::path data_dir() { return config_base() / "zemo"; }

stdfs::path preference_path() { return data_dir() / "preferences.json"; }

stdfs::path _legacy_path() { return config_base() / "ZemoNext" / "preferences.json"; }

Preferences load_preferences(const std::optional<stdfs::path>& path) {
  Preferences result = DEFAULTS;
  stdfs::path file;
  if (path) {
    file = *path;
  } else {
    file = preference_path();
    std::error_code ec;
    bool current = stdfs::exists(file, ec);
    if (!current && !ec) {
      stdfs::path legacy = _legacy_path();
      if (stdfs::exists(legacy, ec) && !ec) file = legacy;
    }
  }
  std::string text;
  try {
    text = zemo::fs::read_file(file);
  } catch (const std::exception&) {
    return result;
  }
  if (!zemo::utf8::valid(text)) return result;
  Preferences parsed = Preferences::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return result;
  for (auto it = result.begin(); it != result.end(); ++it) {
    auto found = parsed.find(it.key());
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
  if (!dir.empty()) stdfs::create_directories(dir);
  std::string content = _format_preferences(values, newline);
#ifdef _WIN32
  write_atomic_windows(target, content);
#else
  zemo::fs::write_file_atomic(target, ".preferences-", content);
#endif
}

}  // namespace zemo::desktop
