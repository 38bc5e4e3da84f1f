/*
 * Makes sure the store directory exists before an engine can be used, and gives install results a
 * JSON form that keeps its keys in insertion order.
 */
#include "offline/engine.h"

#include "common/platform/dirs.h"

namespace zemo {

namespace stdfs = std::filesystem;

stdfs::path default_root() { return platform::default_model_root(); }

nlohmann::ordered_json to_json(const InstallResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source"] = r.source;
  j["target"] = r.target;
  j["sha256"] = r.sha256;
  return j;
}

static stdfs::path choose_root(const std::optional<stdfs::path>& root) {
  stdfs::path r = (root && !root->empty()) ? *root : default_root();
  // Throws on failure, which leaves no engine without a store.
  stdfs::create_directories(r);
  return r;
}

ZemoEngine::ZemoEngine(const std::optional<stdfs::path>& r) : root(choose_root(r)) {}

ZemoEngine::~ZemoEngine() = default;

}  // namespace zemo
