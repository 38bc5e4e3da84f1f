// Byte-pair-encoding segmentation: learned merge codes applied to words.
//
// A segmenter serves one thread at a time: it writes its word cache on every
// new word and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zemo::bpe {

using Version = std::vector<long long>;
using Pair = std::pair<std::string, std::string>;

// Transparent hashing so that look-ups by string_view pairs allocate nothing.
// The call operators are deliberately not noexcept: libstdc++ then stores
// each element's hash in its node instead of hashing the keys again while it
// walks a bucket, which made the table look-ups most of the merging time.
struct PairHash {
  using is_transparent = void;
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    std::size_t h = std::hash<std::string_view>{}(p.first);
    return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const Pair& p) const {
    return (*this)(std::pair<std::string_view, std::string_view>(p.first, p.second));
  }
};
struct PairEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Codes = std::unordered_map<Pair, int, PairHash, PairEq>;
using CodesReverse = std::unordered_map<std::string, Pair, StringHash, std::equal_to<>>;
using Vocab = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using Units = std::vector<std::string>;
using Cache = std::unordered_map<std::string, Units, StringHash, std::equal_to<>>;

// Encoding under a version other than (0, 1) or (0, 2). Carries no message.
class NotImplementedError : public std::logic_error {
 public:
  NotImplementedError() : std::logic_error("") {}
};

// A malformed codes file ends the process with status 1 after the two error
// lines. The ending goes through this process-wide handler so that a fuzzing
// or test harness can turn it into an exception; the default calls
// std::exit. A handler that returns still ends the process.
using ExitHandler = std::function<void(int status)>;
void set_exit_handler(ExitHandler handler);  // empty: back to std::exit

// One word into its units (no separators yet). `vocab`, `cache` and
// `glossaries_regex` may be null. With dropout > 0 the cache is neither
// read nor written and `rng` (or a per-thread generator) drives the skips.
Units encode(std::string_view orig, const Codes& bpe_codes, const CodesReverse& bpe_codes_reverse,
             const Vocab* vocab, std::string_view separator, const Version& version, Cache* cache,
             const std::regex* glossaries_regex = nullptr, double dropout = 0.0,
             std::mt19937_64* rng = nullptr);

// Units of a frequency list ("unit count" lines) whose count reaches the
// threshold; every unit without a threshold.
Vocab read_vocabulary(std::istream& in, std::optional<long long> threshold = std::nullopt);

class BPE {
 public:
  // Reads the whole codes stream (rewinding it first); leaves it at its end.
  explicit BPE(std::istream& codes, int merges = -1, std::string separator = "@@",
               std::optional<Vocab> vocab = std::nullopt,
               std::optional<std::vector<std::string>> glossaries = std::nullopt);

  Units segment_tokens(const std::vector<std::string>& tokens, double dropout = 0.0);
  std::string segment(std::string_view line, double dropout = 0.0);
  std::string process_line(std::string_view line, double dropout = 0.0);
  // Restarts the generator behind dropout: the same seed then skips the
  // same merges in the same text, whichever segmenter or thread runs it.
  void reseed(std::uint64_t seed) { rng_.seed(seed); }

  Version version;
  Codes bpe_codes;
  CodesReverse bpe_codes_reverse;
  std::string separator;
  std::optional<Vocab> vocab;
  std::vector<std::string> glossaries;
  std::optional<std::regex> glossaries_regex;
  Cache cache;

 private:
  // Splits `word` at the matches of every glossary entry in turn.
  std::vector<std::string> isolate_glossaries(const std::string& word) const;
  void append_word(std::string_view word, double dropout, Units& out);
  std::vector<std::regex> glossary_patterns_;
  std::mt19937_64 rng_;
};

}  // namespace zemo::bpe
