/*
 * Builds the same two paths from environment variables, going from the specific folder variable to
 * the home directory and from there to a fixed path that each caller passes in.
 */
#include <cstdlib>
#include <optional>

#include "common/platform/dirs.h"

namespace zemo::platform {

namespace stdfs = std::filesystem;

namespace {

// The wide environment: the narrow one is in the ANSI code page.
std::optional<stdfs::path> env_path(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  if (v == nullptr || *v == L'\0') return std::nullopt;
  return stdfs::path(v);
}

stdfs::path home_dir(const stdfs::path& otherwise) {
  if (auto p = env_path(L"USERPROFILE")) return *p;
  auto drive = env_path(L"HOMEDRIVE");
  auto rest = env_path(L"HOMEPATH");
  // Joined as text, since HOMEPATH carries no drive: "C:" and "\Users\x" give "C:\Users\x". One
  // without the other is not used.
  if (drive && rest) return stdfs::path(drive->native() + rest->native());
  return otherwise;
}

}  // namespace

stdfs::path default_model_root() {
  stdfs::path base = env_path(L"LOCALAPPDATA").value_or(home_dir(stdfs::path(L".")));
  return base / "ZemoNext" / "models";
}

stdfs::path user_config_base() {
  if (auto p = env_path(L"APPDATA")) return *p;
  return home_dir(stdfs::path(L"C:\\")) / ".config";
}

}  // namespace zemo::platform
