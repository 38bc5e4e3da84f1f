// The offline engine object: the package store root, its one re-entrant
// lock, and the one-entry model cache. The store operations live in
// store.cc, translation in pipeline.cc and detection in detection.cc.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "offline/codes.h"

namespace zemo {

// Per-user default store root for this platform.
std::filesystem::path default_root();

// Store limits (strict comparisons: the limit itself is allowed).
inline constexpr std::uint64_t MAX_ARCHIVE = 2147483648ULL;
inline constexpr std::uint64_t MAX_EXPANDED = 4294967296ULL;
inline constexpr std::uint64_t MAX_ENTRIES = 50000;
inline constexpr std::uint64_t SPACE_HEADROOM = 67108864ULL;
inline constexpr std::uint64_t MAX_METADATA = 1048576ULL;

struct InstallResult {
  std::string source;
  std::string target;
  std::string sha256;
};
nlohmann::ordered_json to_json(const InstallResult& r);

// A loaded model and its tokenizer, owned by the pipeline.
struct CachedModel;
// A package's tokenizer kept across model loads (small; a pivot route
// alternates between two packages, and a SentencePiece load costs ~13 ms).
struct CachedTokenizer;

class ZemoEngine {
 public:
  // An empty or absent root means default_root(). The directory is created
  // with its parents.
  explicit ZemoEngine(const std::optional<std::filesystem::path>& root = std::nullopt);
  ZemoEngine(const ZemoEngine&) = delete;
  ZemoEngine& operator=(const ZemoEngine&) = delete;
  ~ZemoEngine();

  const std::filesystem::path root;

  std::vector<PairRecord> installed_pairs();
  InstallResult install_package(const std::filesystem::path& path, std::string_view expected_sha256 = "");
  void remove_package(std::string_view source, std::string_view target);
  std::string detect(std::string_view text, std::string_view fallback = "en");
  std::string translate(std::string_view text, std::string_view source, std::string_view target);

  std::recursive_mutex& lock() { return lock_; }

 private:
  friend struct EngineAccess;  // the pipeline's internals
  void clear_model_cache_locked() {
    model_cache_.reset();
    tokenizer_cache_.clear();
  }
  // One route edge's translation; called by translate() with the lock held.
  std::string _translate_step(std::string_view text, const PairRecord& edge);

  std::recursive_mutex lock_;
  std::shared_ptr<CachedModel> model_cache_;
  std::vector<std::shared_ptr<CachedTokenizer>> tokenizer_cache_;  // most recent first
};

}  // namespace zemo
