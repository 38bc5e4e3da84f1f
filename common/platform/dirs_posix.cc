/*
 * Builds both per-user paths from environment variables, trying them in a fixed order and
 * returning the first usable one. An empty variable counts as unset, and nothing is looked up on
 * disk.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "common/platform/dirs.h"

namespace zemo::platform {

namespace stdfs = std::filesystem;

namespace {

std::optional<stdfs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return stdfs::path(v);
}

}  // namespace

stdfs::path default_model_root() {
  stdfs::path home = env_path("HOME").value_or(stdfs::path("."));
#ifdef __APPLE__
  return home / "Library" / "Application Support" / "ZemoNext" / "models";
#else
  // XDG_DATA_HOME counts only when absolute, as the XDG rules say.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return stdfs::path(x) / "zemo-next" / "models";
  return home / ".local" / "share" / "zemo-next" / "models";
#endif
}

stdfs::path user_config_base() {
  if (auto p = env_path("APPDATA")) return *p;
  if (auto p = env_path("XDG_CONFIG_HOME"); p && p->is_absolute()) return *p;
  if (auto p = env_path("HOME")) return *p / ".config";
  // Reached when HOME is unset or empty: the user database still knows the home directory of the
  // real user ID. A lookup that finds no entry leaves the root directory as the base.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return stdfs::path(pw->pw_dir) / ".config";
  return stdfs::path("/") / ".config";
}

}  // namespace zemo::platform
