// Making a language pair available: the newest usable index entry per
// direction, and downloading just the packages that the shortest route
// over installed and catalogue packages lacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "offline/codes.h"
#include "offline/engine.h"

namespace zemo {

// One element of the package index, an object kept exactly as the index
// gives it (every member, in its order).
using CatalogEntry = nlohmann::ordered_json;

// A catalogue entry as a route edge: `source` and `target` are its
// `from_code` and `to_code` as they stand. It has no path.
struct CatalogEdge {
  std::string source;
  std::string target;
  CatalogEntry entry;
};
using PlanEdge = std::variant<PairRecord, CatalogEdge>;

// The newest entry per normalised pair, sorted by `from_code`, then
// `to_code` (code point order). Entries that are not objects, have a
// refused or non-text code, a missing or invalid version, or no "https://"
// link are skipped.
std::vector<CatalogEntry> latest_catalog(const nlohmann::ordered_json& index);
// The same over the fetched index (catalog()).
std::vector<CatalogEntry> latest_catalog();

struct DownloadProgress {
  std::string source;
  std::string target;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
};
// {"source", "target", "bytes", "total"}
nlohmann::ordered_json to_json(const DownloadProgress& p);

struct PlanResult {
  std::vector<InstallResult> installed;  // in installation order
  bool already_available = false;
};
// {"installed": [...], "already_available": ...}
nlohmann::ordered_json to_json(const PlanResult& r);

struct DownloadPairOptions {
  // A catalogue from latest_catalog(); fetched only when needed if absent.
  std::optional<std::vector<CatalogEntry>> entries;
  // Set by another thread (or a signal handler) to stop; read before each
  // step, between chunks and just after each download.
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(const DownloadProgress&)> progress;
};

PlanResult download_pair(ZemoEngine& engine, std::string_view source, std::string_view target,
                         const DownloadPairOptions& options = {});

}  // namespace zemo
