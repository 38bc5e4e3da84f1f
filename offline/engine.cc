#include "offline/engine.h"

#include <cstdlib>

namespace zemo {

namespace stdfs = std::filesystem;

namespace {

stdfs::path home_dir() {
#ifdef _WIN32
  if (const char* p = std::getenv("USERPROFILE"); p && *p) return stdfs::path(p);
  const char* d = std::getenv("HOMEDRIVE");
  const char* h = std::getenv("HOMEPATH");
  if (d && h) return stdfs::path(std::string(d) + h);
  return stdfs::path(".");
#else
  if (const char* p = std::getenv("HOME"); p && *p) return stdfs::path(p);
  return stdfs::path(".");
#endif
}

}  // namespace

stdfs::path default_root() {
#if defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  stdfs::path base = (local && *local) ? stdfs::path(local) : home_dir();
  return base / "ZemoNext" / "models";
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / "ZemoNext" / "models";
#else
  // XDG_DATA_HOME counts only when absolute, as the XDG rules say.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return stdfs::path(x) / "zemo-next" / "models";
  return home_dir() / ".local" / "share" / "zemo-next" / "models";
#endif
}

nlohmann::ordered_json to_json(const InstallResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source"] = r.source;
  j["target"] = r.target;
  j["sha256"] = r.sha256;
  return j;
}

static stdfs::path choose_root(const std::optional<stdfs::path>& root) {
  stdfs::path r = (root && !root->empty()) ? *root : default_root();
  stdfs::create_directories(r);
  return r;
}

ZemoEngine::ZemoEngine(const std::optional<stdfs::path>& r) : root(choose_root(r)) {}

ZemoEngine::~ZemoEngine() = default;

}  // namespace zemo
