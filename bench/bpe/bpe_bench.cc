// Words per second of BPE segmentation over real text, with the codes
// learned here from that text (a few thousand merges, like a small package).
//   bpe_bench --benchmark_counters_tabular=true
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bpe/bpe.h"

namespace {

// Files are read in the order of langs and split at whitespace, so punctuation stays attached and
// repeated words are kept. A file that cannot be opened adds no words and raises no error.
std::vector<std::string> words_of(const std::vector<const char*>& langs) {
  std::vector<std::string> words;
  for (const char* lang : langs) {
    std::ifstream in(std::string(ZEMO_SHARED_DIR) + "/langid/train/" + lang + ".txt");
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

// Plain greedy BPE learning over word frequencies (version 0.2 symbols).
std::string learn_codes(const std::vector<std::string>& words, int merges) {
  std::unordered_map<std::string, long> freq;
  for (const auto& w : words) ++freq[w];
  std::vector<std::pair<std::vector<std::string>, long>> vocab;
  for (const auto& [w, f] : freq) {
    std::vector<std::string> syms;
    for (std::size_t i = 0; i < w.size();) {
      unsigned char c = static_cast<unsigned char>(w[i]);
      // The UTF-8 lead byte gives the character's length: "é" starts with 0xC3, so n is 2 and both
      // bytes form one symbol. A stray continuation byte counts as 1, so the loop still advances.
      std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      syms.push_back(w.substr(i, n));
      i += n;
    }
    // The end marker keeps a word-final symbol distinct from the same letter inside a word. Words
    // come from >>, so they are never empty and back() is valid.
    syms.back() += "</w>";
    vocab.emplace_back(std::move(syms), f);
  }
  std::string codes = "#version: 0.2\n";
  for (int m = 0; m < merges; ++m) {
    // Pairs are recounted after each merge, weighted by word frequency. The ordered map with the
    // strict > below settles ties on the smallest pair, whatever order the hash map gave vocab.
    std::map<std::pair<std::string, std::string>, long> counts;
    for (const auto& [syms, f] : vocab)
      for (std::size_t i = 0; i + 1 < syms.size(); ++i) counts[{syms[i], syms[i + 1]}] += f;
    if (counts.empty()) break;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    auto [a, b] = best->first;
    codes += a + " " + b + "\n";
    for (auto& [syms, f] : vocab) {
      std::vector<std::string> out;
      for (std::size_t i = 0; i < syms.size(); ++i) {
        if (i + 1 < syms.size() && syms[i] == a && syms[i + 1] == b) {
          out.push_back(a + b);
          // Skips the right half just merged, so matches never overlap: a a a becomes aa a.
          ++i;
        } else {
          out.push_back(syms[i]);
        }
      }
      syms.swap(out);
    }
  }
  return codes;
}

struct Data {
  std::vector<std::string> words;
  std::string codes;
};

const Data& data() {
  // Built on the first call and shared by both benchmarks. The words cover three languages, but
  // the codes are learned from the English ones alone.
  static Data d = [] {
    Data x;
    x.words = words_of({"en", "fr", "de"});
    x.codes = learn_codes(words_of({"en"}), 400);
    return x;
  }();
  return d;
}

// A fresh segmenter every iteration: every distinct word is merged once.
void BM_SegmentColdCache(benchmark::State& state) {
  const Data& d = data();
  std::size_t words = 0;
  for (auto _ : state) {
    // Parsing consumes the stream, so each iteration needs a new one, and loading the codes is
    // part of the measured time.
    std::istringstream in(d.codes);
    zemo::bpe::BPE bpe(in);
    auto units = bpe.segment_tokens(d.words);
    benchmark::DoNotOptimize(units);
    words += d.words.size();
  }
  state.counters["words_per_minute"] = benchmark::Counter(static_cast<double>(words) * 60, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentColdCache)->Unit(benchmark::kMillisecond);

// A segmenter that has seen the text: a look-up per word.
void BM_SegmentWarmCache(benchmark::State& state) {
  const Data& d = data();
  std::istringstream in(d.codes);
  zemo::bpe::BPE bpe(in);
  // Fills the cache before timing starts; the result is not needed.
  bpe.segment_tokens(d.words);
  std::size_t words = 0;
  for (auto _ : state) {
    auto units = bpe.segment_tokens(d.words);
    benchmark::DoNotOptimize(units);
    words += d.words.size();
  }
  state.counters["words_per_minute"] = benchmark::Counter(static_cast<double>(words) * 60, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentWarmCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
