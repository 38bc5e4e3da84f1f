// zemo-langid-train: builds the identifier's model from the training
// corpora (one text per line, <code>.txt per class). Deterministic: the same
// corpus and options give the same model text, byte for byte.
//
//   zemo-langid-train [--train DIR] [--out FILE] [--per-class K] [--pair-feats K]
//                     [--alpha A] [--max-n N] [--prior-temper T]
//                     [--epochs E] [--eta X] [--margin M] [--no-quantise] [--snap Q]
//                     [--dev]            hold out every 10th line, report accuracy on it
//                     [--threads N]
//                     [--snippets K] [--sentence-share X] [--client-weight W]
//                     [--class-balance B]  class weights (lines / mean)^-B in priors and updates
//                     [--merge-norwegian]  nb, nn and no never count as confused with each other
//                     [--select-snippets K]  K snippets per line also count in the feature selection
//                     [--write-offsets FILE]  with --dev: per-class prior offsets tuned on the dev lines
//                     [--prior-offsets FILE]  added to the finished model's priors
//   zemo-langid-train --model IN --prior-offsets FILE --out OUT
//                     adds the offsets to the priors of a finished model
//
// Features are byte n-grams of 1 to --max-n bytes (at most 7). For each class the n-grams are
// ranked by the information gain of "this n-gram occurs in a line" about
// "the line is of this class" (classes weighted equally), keeping only
// n-grams that occur more often in the class than elsewhere; the top K of
// every class form the feature set. A second pass adds, for each pair of
// classes that the first model confuses on the training data, the n-grams
// that best separate the two. The smoothed log-probabilities are then
// refined by an averaged perceptron over the training lines and short
// snippets of them (--epochs 0 keeps plain naive Bayes).
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"
#include "langid/identifier.h"
#include "langid/record.h"
#include "common/platform/self.h"

namespace {

using zemo::langid::LanguageIdentifier;
using zemo::langid::ModelRecord;

const char* const kClasses[] = {
    "af", "am", "an", "ar", "as", "az", "be", "bg", "bn", "br", "bs", "ca", "cs", "cy", "da", "de", "dz",
    "el", "en", "eo", "es", "et", "eu", "fa", "fi", "fo", "fr", "ga", "gl", "gu", "he", "hi", "hr", "ht",
    "hu", "hy", "id", "is", "it", "ja", "jv", "ka", "kk", "km", "kn", "ko", "ku", "ky", "la", "lb", "lo",
    "lt", "lv", "mg", "mk", "ml", "mn", "mr", "ms", "mt", "nb", "ne", "nl", "nn", "no", "oc", "or", "pa",
    "pl", "ps", "pt", "qu", "ro", "ru", "rw", "se", "si", "sk", "sl", "sq", "sr", "sv", "sw", "ta", "te",
    "th", "tl", "tr", "ug", "uk", "ur", "vi", "vo", "wa", "xh", "zh", "zu"};
constexpr int kC = 97;
const std::set<std::string> kClient = {"ar", "az", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "eo", "es",
                                       "et", "eu", "fa", "fi", "fr", "ga", "gl", "he", "hi", "hu", "id", "it",
                                       "ja", "ko", "ky", "lt", "lv", "ms", "nb", "nl", "pl", "pt", "ro", "ru",
                                       "sk", "sl", "sq", "sv", "sw", "th", "tl", "tr", "uk", "ur", "vi", "zh"};

// Norwegian is one language to every caller (no and nn are reported as
// nb), so separating its three classes is capacity spent on nothing.
std::string canon(const std::string& c) { return (c == "nn" || c == "no") ? "nb" : c; }
bool is_norwegian(int c) { return canon(kClasses[c]) == "nb"; }
bool same_language(int x, int y) { return x == y || (is_norwegian(x) && is_norwegian(y)); }
bool g_merge_norwegian = false;  // --merge-norwegian

// n-gram of 1..7 bytes packed with its length, never 0.
using Key = std::uint64_t;
Key make_key(const unsigned char* p, int n) {
  Key k = static_cast<Key>(n) << 56;
  for (int i = 0; i < n; ++i) k |= static_cast<Key>(p[i]) << (8 * i);
  return k;
}
std::string key_bytes(Key k) {
  const int n = static_cast<int>(k >> 56);
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((k >> (8 * i)) & 0xFF));
  return s;
}

// Open-addressing map from Key to a value; iteration order is made
// deterministic by sorting when extracted.
template <typename V>
class KeyMap {
 public:
  KeyMap() { rehash(1 << 16); }
  V& operator[](Key k) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
    std::size_t i = slot(k);
    if (keys_[i] == 0) {
      keys_[i] = k;
      vals_[i] = V{};
      ++size_;
    }
    return vals_[i];
  }
  const V* find(Key k) const {
    const std::size_t i = slot(k);
    return keys_[i] == k ? &vals_[i] : nullptr;
  }
  template <typename F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i]) f(keys_[i], vals_[i]);
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t slot(Key k) const {
    std::size_t h = (k * 0x9E3779B97F4A7C15ull) >> 17;
    const std::size_t mask = keys_.size() - 1;
    for (h &= mask; keys_[h] != 0 && keys_[h] != k; h = (h + 1) & mask) {
    }
    return h;
  }
  void rehash(std::size_t n) {
    std::vector<Key> ok;
    std::vector<V> ov;
    ok.swap(keys_);
    ov.swap(vals_);
    keys_.assign(n, 0);
    vals_.assign(n, V{});
    for (std::size_t i = 0; i < ok.size(); ++i)
      if (ok[i]) {
        const std::size_t j = slot(ok[i]);
        keys_[j] = ok[i];
        vals_[j] = ov[i];
      }
  }
  std::vector<Key> keys_;
  std::vector<V> vals_;
  std::size_t size_ = 0;
};

struct Options {
  std::string train_dir = ZEMO_SHARED_DIR "/langid/train";
  std::string out;
  int per_class = 380;
  int pair_feats = 880;
  // Pairs confused more often get more: pair_feats + pair_per_error × errors, at most pair_max.
  int pair_per_error = 0;
  int pair_max = 880;
  int pair_min_errors = 3;
  double alpha = 0.01;
  double mu = 0;  // weight of the background distribution in the smoothing
  bool dev = false;
  int threads = 8;
  int block = 1;
  // Priors: ln(training lines) × prior_temper (0: uniform).
  double prior_temper = 1.0;
  // Mistake-driven refinement of the weights on the training text.
  int epochs = 24;
  double eta = 0.003;
  double margin = 3.0;
  bool quantise = true;
  // Weights within this many quantisation steps of their class's most common
  // weight take that weight: the record stores only the others.
  int snap = 70;
  // Share of running-text lines in each class's weight (0: lines count as
  // they come): classes whose lines are mostly UI strings would otherwise
  // learn too little of ordinary prose.
  double sentence_share = 0.7;
  // The desktop client's languages weigh this much more in the class weights (and so the priors).
  double client_weight = 3.0;
  bool zero_init = false;  // learn the weights from zero instead of from the smoothed log-probabilities
  int batch = 4096;  // examples scored with the same weights before their updates apply
  int snippets = 64;       // short snippets per training line and epoch
  // 0: a class weighs as many lines as it has; 1: every class weighs the
  // same (priors and perceptron updates alike), as when each language is
  // equally likely to be asked about.
  double class_balance = 0;
  int select_snippets = 0;  // snippets per line counted as documents in the feature selection
  // Prior offsets: tuned on the dev split (--dev --write-offsets FILE) and
  // added to the priors of the finished model (--prior-offsets FILE).
  std::string write_offsets, prior_offsets;
  std::string reprior;  // a finished model whose priors get the offsets, nothing else changed
  std::vector<double> offsets;  // read from prior_offsets, per class
  double offset_other_weight = 0.25;
  double offset_range = 1.5;
};

template <typename F>
void parallel_for(int n, int threads, F f) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(1, threads); ++t)
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) f(i);
    });
  for (auto& th : pool) th.join();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// Distinct n-grams of one text.
int g_max_n = 6;
void line_keys(const std::string& s, std::vector<Key>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const int n = static_cast<int>(s.size());
  for (int i = 0; i < n; ++i)
    for (int len = 1; len <= g_max_n && i + len <= n; ++len) out.push_back(make_key(p + i, len));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

double h2(double p) {
  if (p <= 0 || p >= 1) return 0;
  return -p * std::log(p) - (1 - p) * std::log(1 - p);
}

// Information gain about a binary class variable (prior pc) of a binary
// feature with P(feature | class) = a and P(feature | not class) = b.
double info_gain(double pc, double a, double b) {
  const double pg = pc * a + (1 - pc) * b;
  if (pg <= 0 || pg >= 1) return 0;
  return h2(pc) - pg * h2(pc * a / pg) - (1 - pg) * h2(pc * (1 - a) / (1 - pg));
}

struct Corpus {
  std::vector<std::vector<std::string>> train, dev;
  // Per training line: how much it counts (1 unless the sentence share is evened out).
  std::vector<std::vector<float>> weight;
  std::vector<double> factor;  // per class, from balance_classes (empty: 1)
};

// Running text as opposed to labels and UI strings: what readers select.
bool is_sentence(const std::string& l) {
  const auto spaces = std::count(l.begin(), l.end(), ' ');
  return l.size() >= 30 && (spaces >= 4 || (l.size() >= 45 && spaces <= 1));
}

// Gives every class the same share of running text: the classes whose
// corpora are mostly UI strings would otherwise learn "sentence-like means
// my neighbour". The class's total weight (and so its prior) is unchanged.
void even_out_sentences(Corpus& corpus, double share) {
  corpus.weight.assign(corpus.train.size(), {});
  for (std::size_t c = 0; c < corpus.train.size(); ++c) {
    const auto& lines = corpus.train[c];
    corpus.weight[c].assign(lines.size(), 1.0f);
    if (share <= 0 || lines.empty()) continue;
    std::size_t sent = 0;
    for (const auto& l : lines) sent += is_sentence(l);
    const double have = static_cast<double>(sent) / lines.size();
    if (have <= 0 || have >= 1) continue;
    // Bounded, so that a class with a handful of sentences does not rest on them alone.
    const float ws = static_cast<float>(std::clamp(share / have, 0.2, 5.0));
    const float wo = static_cast<float>(std::clamp((1 - share) / (1 - have), 0.2, 5.0));
    for (std::size_t i = 0; i < lines.size(); ++i) corpus.weight[c][i] = is_sentence(lines[i]) ? ws : wo;
  }
}

// Per-class factor (lines / mean lines)^-b on the priors and the
// perceptron's updates (not on the counts, whose smoothing would shift):
// with b = 1 every class with text weighs the same.
void balance_classes(Corpus& corpus, double b) {
  corpus.factor.assign(corpus.train.size(), 1.0);
  double sum = 0;
  int n = 0;
  for (const auto& l : corpus.train)
    if (!l.empty()) sum += static_cast<double>(l.size()), ++n;
  if (!n) return;
  const double mean = sum / n;
  for (std::size_t c = 0; c < corpus.train.size(); ++c)
    if (!corpus.train[c].empty()) corpus.factor[c] = std::pow(corpus.train[c].size() / mean, -b);
}

struct Automaton {
  std::vector<std::uint16_t> next;
  std::vector<std::int32_t> base;  // fail state, for the record's row deltas
  zemo::langid::OutputMap output;
};

Automaton build_automaton(const std::vector<std::string>& feats) {
  // Nodes are the prefixes of the features, numbered breadth first with
  // siblings in byte order; state 0 is the empty prefix.
  std::map<std::string, int> feat_index;
  for (std::size_t i = 0; i < feats.size(); ++i) feat_index[feats[i]] = static_cast<int>(i);
  std::vector<std::set<std::string>> by_depth(g_max_n + 1);
  for (const auto& f : feats)
    for (std::size_t l = 1; l <= f.size(); ++l) by_depth[l].insert(f.substr(0, l));
  std::vector<std::string> nodes = {""};
  std::unordered_map<std::string, int> id = {{"", 0}};
  for (int d = 1; d <= g_max_n; ++d)
    for (const auto& p : by_depth[d]) {
      id[p] = static_cast<int>(nodes.size());
      nodes.push_back(p);
    }
  if (nodes.size() > 65536) {
    std::fprintf(stderr, "too many automaton states: %zu\n", nodes.size());
    std::exit(1);
  }
  const std::size_t s = nodes.size();
  Automaton a;
  a.next.assign(s * 256, 0);
  a.base.assign(s, -1);
  for (std::size_t u = 0; u < s; ++u) {
    const std::string& p = nodes[u];
    int fail = 0;
    for (std::size_t k = 1; k < p.size(); ++k)
      if (auto it = id.find(p.substr(k)); it != id.end()) {
        fail = it->second;
        break;
      }
    if (u) a.base[u] = fail;
    for (int b = 0; b < 256; ++b) {
      auto it = id.find(p + static_cast<char>(b));
      if (it != id.end())
        a.next[u * 256 + b] = static_cast<std::uint16_t>(it->second);
      else
        a.next[u * 256 + b] = u ? a.next[static_cast<std::size_t>(fail) * 256 + b] : 0;
    }
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < p.size(); ++k)
      if (auto it = feat_index.find(p.substr(k)); it != feat_index.end())
        out.push_back(static_cast<std::uint32_t>(it->second));
    if (u && !out.empty()) a.output[static_cast<std::uint32_t>(u)] = out;
  }
  return a;
}

// Writing system of a line by its letters: 0 Latin, 1 Cyrillic, 2 other.
int line_script(const std::string& s) {
  int n[3] = {0, 0, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char b = p[i];
    if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') ++n[0];
    else if (b >= 0xC3 && b <= 0xC9) ++n[0];  // Latin-1 supplement and extended A/B
    else if (b >= 0xD0 && b <= 0xD3) ++n[1];
    else if (b >= 0xC0) ++n[2];
  }
  return n[1] > n[0] && n[1] >= n[2] ? 1 : (n[2] > n[0] ? 2 : 0);
}

// Feature counts per class, per writing system of the line, one line at a time.
using Counts = std::vector<std::array<std::vector<double>, 3>>;
struct ClassCounts {
  Counts counts;
  std::vector<std::array<std::size_t, 3>> lines;
};
ClassCounts count_features(const Automaton& a, std::size_t nfeat, const Corpus& corpus, int threads) {
  std::vector<std::vector<std::uint32_t>> outs(a.next.size() / 256);
  for (const auto& [s, f] : a.output) outs[s] = f;
  ClassCounts cc;
  cc.counts.resize(kC);
  cc.lines.assign(kC, {0, 0, 0});
  parallel_for(kC, threads, [&](int c) {
    std::array<std::vector<double>, 3> cnt;
    for (auto& v : cnt) v.assign(nfeat, 0);
    for (std::size_t i = 0; i < corpus.train[c].size(); ++i) {
      const auto& line = corpus.train[c][i];
      const double wt = corpus.weight[c][i];
      const int g = line_script(line);
      ++cc.lines[c][g];
      auto& mine = cnt[g];
      std::uint32_t st = 0;
      for (unsigned char b : line) {
        st = a.next[(st << 8) | b];
        for (auto f : outs[st]) mine[f] += wt;
      }
    }
    for (int g = 0; g < 3; ++g) cc.counts[c][g] = std::move(cnt[g]);
  });
  return cc;
}

void refine(const Automaton& a, std::size_t nfeat, std::vector<double>& w, const std::vector<double>& prior,
            const Corpus& corpus, const Options& o);

double class_factor(const Corpus& corpus, int c) { return corpus.factor.empty() ? 1.0 : corpus.factor[c]; }

ModelRecord make_record(const Automaton& a, std::size_t nfeat, const ClassCounts& cc, const Corpus& corpus,
                        const Options& o) {
  const double alpha = o.alpha;
  ModelRecord m;
  for (int c = 0; c < kC; ++c) m.nb_classes.push_back(kClasses[c]);
  std::vector<double> logp(nfeat * kC, 0.0);
  std::vector<bool> empty(kC, false);
  const double fd = static_cast<double>(nfeat);
  // Background distribution: the mean over classes of each class's own.
  // With --mu an n-gram a class never showed costs it what the n-gram's
  // rarity overall says, not a fixed penalty for every unseen n-gram.
  std::vector<double> bg(nfeat, 0.0);
  if (o.mu > 0) {
    int n = 0;
    for (int c = 0; c < kC; ++c) {
      if (corpus.train[c].empty()) continue;
      std::vector<double> v(nfeat, 0.0);
      for (int g = 0; g < 3; ++g)
        for (std::size_t f = 0; f < nfeat; ++f) v[f] += cc.counts[c][g][f];
      const double total = std::accumulate(v.begin(), v.end(), 0.0);
      for (std::size_t f = 0; f < nfeat; ++f) bg[f] += (v[f] + alpha) / (total + alpha * fd);
      ++n;
    }
    for (auto& x : bg) x /= n;
  }
  const double mu = o.mu;
  auto smoothed = [&](double count, double total, std::size_t f) {
    return std::log((count + alpha + mu * bg[f]) / (total + alpha * fd + mu));
  };
  for (int c = 0; c < kC; ++c) {
    empty[c] = corpus.train[c].empty();
    const std::size_t n = corpus.train[c].size();
    std::vector<int> major;
    for (int g = 0; g < 3; ++g)
      if (n && cc.lines[c][g] * 100 >= n * 15) major.push_back(g);
    if (major.size() >= 2) {
      // A class written in two scripts (Serbian): each script's text is
      // scored by its own distribution, as if it were a class of its own.
      for (std::size_t f = 0; f < nfeat; ++f) logp[f * kC + c] = -HUGE_VAL;
      for (int g : major) {
        const auto& v = cc.counts[c][g];
        const double total = std::accumulate(v.begin(), v.end(), 0.0);
        for (std::size_t f = 0; f < nfeat; ++f)
          logp[f * kC + c] = std::max(logp[f * kC + c], smoothed(v[f], total, f));
      }
      continue;
    }
    std::vector<double> v(nfeat, 0.0);
    for (int g = 0; g < 3; ++g)
      for (std::size_t f = 0; f < nfeat; ++f) v[f] += cc.counts[c][g][f];
    const double total = std::accumulate(v.begin(), v.end(), 0.0);
    for (std::size_t f = 0; f < nfeat; ++f) logp[f * kC + c] = smoothed(v[f], total, f);
  }
  std::vector<double> prior(kC);
  for (int c = 0; c < kC; ++c)
    prior[c] = o.prior_temper * std::log(std::max<double>(1.0, class_factor(corpus, c) * corpus.train[c].size()) *
                                         (kClient.count(kClasses[c]) ? o.client_weight : 1.0));
  if (o.zero_init) std::fill(logp.begin(), logp.end(), 0.0);
  if (o.epochs > 0) refine(a, nfeat, logp, prior, corpus, o);
  for (std::size_t c = 0; c < o.offsets.size(); ++c) prior[c] += o.offsets[c];
  // A class without any text can only be learnt later; until then its
  // weights are never above any other class's, so it never wins.
  for (std::size_t f = 0; f < nfeat; ++f) {
    double lo = 0;
    for (int c = 0; c < kC; ++c)
      if (!empty[c]) lo = std::min(lo, logp[f * kC + c]);
    for (int c = 0; c < kC; ++c)
      if (empty[c]) logp[f * kC + c] = lo;
  }
  // The perceptron can lift a weight above 0. Moving every weight down by
  // the same amount moves every class's score by that amount times the
  // number of n-grams counted, the same for all classes, so no decision and
  // no normalised value changes, and the weights stay log-probabilities.
  if (const double top = *std::max_element(logp.begin(), logp.end()); top > -0.01)
    for (auto& x : logp) x -= top + 0.01;
  // 256 evenly spaced values: the record stores one byte per weight.
  const double lo = *std::min_element(logp.begin(), logp.end());
  const double hi = *std::max_element(logp.begin(), logp.end());
  const double step = (hi - lo) / 255.0;
  m.nb_ptc.resize(logp.size());
  std::vector<long> qs(logp.size());
  for (std::size_t i = 0; i < logp.size(); ++i) qs[i] = std::lround((logp[i] - lo) / step);
  if (o.quantise && o.snap > 0) {
    for (int c = 0; c < kC; ++c) {
      std::vector<std::size_t> hist(256, 0);
      for (std::size_t f = 0; f < nfeat; ++f) ++hist[static_cast<std::size_t>(qs[f * kC + c])];
      const long mode = std::max_element(hist.begin(), hist.end()) - hist.begin();
      for (std::size_t f = 0; f < nfeat; ++f)
        if (std::labs(qs[f * kC + c] - mode) <= o.snap) qs[f * kC + c] = mode;
    }
  }
  for (std::size_t i = 0; i < logp.size(); ++i)
    m.nb_ptc[i] = o.quantise ? static_cast<float>(lo + static_cast<double>(qs[i]) * step) : static_cast<float>(logp[i]);
  for (int c = 0; c < kC; ++c) m.nb_pc.push_back(static_cast<float>(prior[c]));
  m.tk_nextmove = a.next;
  m.tk_output = a.output;
  return m;
}


bool is_punctuation(char32_t c) {
  if (c < 0x80) return c > ' ' && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && !(c >= '0' && c <= '9');
  return (c >= 0xA1 && c <= 0xBF && c != 0xAA && c != 0xB5 && c != 0xBA) || (c >= 0x2010 && c <= 0x205E) ||
         (c >= 0x3000 && c <= 0x3003) || (c >= 0x3008 && c <= 0x3011) || (c >= 0xFF01 && c <= 0xFF0F) ||
         c == 0xFF1A || c == 0xFF1B || c == 0xFF1F || c == 0x060C || c == 0x061B || c == 0x061F || c == 0x06D4 ||
         c == 0x0964 || c == 0x0965;
}

// Short snippets cut from a line: 1 to 5 consecutive words.
std::string snippet(const std::string& line, std::size_t seed) {
  std::vector<std::string> words;
  std::string cur;
  for (char ch : line + " ") {
    if (ch == ' ') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (words.empty()) return line;
  const std::size_t n = 1 + seed % 5;
  const std::size_t start = (seed / 5) % words.size();
  std::string out;
  for (std::size_t i = start; i < std::min(words.size(), start + n); ++i) out += (out.empty() ? "" : " ") + words[i];
  // Selections rarely carry the punctuation around the words.
  std::u32string cps = zemo::utf8::decode(out);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_punctuation(cps[b])) ++b;
  while (e > b && is_punctuation(cps[e - 1])) --e;
  if (b == e) return out;
  return zemo::utf8::encode(cps.substr(b, e - b));
}

void report_dev(const LanguageIdentifier& id, const Corpus& corpus) {
  double sum48 = 0, sumall = 0, short48 = 0, shortall = 0;
  int n48 = 0, nall = 0;
  std::vector<std::pair<double, std::string>> worst;
  std::map<std::string, int> confusions;
  for (int c = 0; c < kC; ++c) {
    // Sentences only: the held-out lines of at least 30 bytes and 4 spaces
    // (or 30 bytes in scripts written without spaces), not UI labels.
    std::vector<std::string> dev;
    for (const auto& l : corpus.dev[c])
      if (is_sentence(l)) dev.push_back(l);
    if (dev.empty()) continue;
    int ok = 0, ok_short = 0;
    for (std::size_t i = 0; i < dev.size(); ++i) {
      const auto r = id.classify(dev[i]);
      if (canon(r.first) == canon(kClasses[c]))
        ++ok;
      else
        ++confusions[std::string(kClasses[c]) + "->" + r.first];
      if (canon(id.classify(snippet(dev[i], i * 7 + 3)).first) == canon(kClasses[c])) ++ok_short;
    }
    const double acc = double(ok) / dev.size(), sacc = double(ok_short) / dev.size();
    worst.emplace_back(acc, kClasses[c]);
    sumall += acc;
    shortall += sacc;
    ++nall;
    if (kClient.count(kClasses[c])) {
      sum48 += acc;
      short48 += sacc;
      ++n48;
    }
    std::printf("%s %.3f %.3f\n", kClasses[c], acc, sacc);
  }
  std::sort(worst.begin(), worst.end());
  std::printf("dev sentences: client %.4f all %.4f | short: client %.4f all %.4f\n", sum48 / n48, sumall / nall,
              short48 / n48, shortall / nall);
  std::vector<std::pair<int, std::string>> conf;
  for (auto& [k, v] : confusions) conf.emplace_back(-v, k);
  std::sort(conf.begin(), conf.end());
  for (std::size_t i = 0; i < std::min<std::size_t>(25, conf.size()); ++i)
    std::printf("  %s %d\n", conf[i].second.c_str(), -conf[i].first);
}


// Per-class offsets to the priors that raise held-out accuracy: averaged
// over the classes (the client's weigh 1, the others `other_weight`) and
// over sentences and short snippets alike. The offsets move only the
// decision between a class and its closest rivals, which the perceptron's
// updates on unbalanced data leave leaning towards the larger class.
// Coordinate ascent over a grid; each step keeps the two best classes of
// every example, so trying an offset costs one pass over the examples.
struct TuneSet {
  std::vector<int> cls;         // per example
  std::vector<int> kind;        // 0 sentence, 1 snippet
  std::vector<char> odd;        // from an odd-numbered dev sentence of its class
  std::vector<double> score;    // per example, C feature scores (without priors)
};

// Every dev sentence with three snippets of it.
TuneSet tune_set(const LanguageIdentifier& id, const std::vector<float>& prior, const Corpus& corpus, int threads) {
  std::vector<TuneSet> per(kC);
  parallel_for(kC, threads, [&](int c) {
    TuneSet& t = per[c];
    std::size_t k = 0;
    for (std::size_t i = 0; i < corpus.dev[c].size(); ++i) {
      const auto& l = corpus.dev[c][i];
      if (!is_sentence(l)) continue;
      const bool odd = k++ % 2;
      std::vector<std::string> texts = {l};
      for (std::size_t j = 0; j < 3; ++j) texts.push_back(snippet(l, i * 7 + 3 + j * 104729));
      for (std::size_t j = 0; j < texts.size(); ++j) {
        const auto sc = id.nb_classprobs(id.instance2fv(texts[j]));
        t.cls.push_back(c);
        t.kind.push_back(j ? 1 : 0);
        t.odd.push_back(odd);
        for (int x = 0; x < kC; ++x) t.score.push_back(sc[x] - prior[x]);
      }
    }
  });
  TuneSet all;
  for (auto& t : per) {
    all.cls.insert(all.cls.end(), t.cls.begin(), t.cls.end());
    all.kind.insert(all.kind.end(), t.kind.begin(), t.kind.end());
    all.odd.insert(all.odd.end(), t.odd.begin(), t.odd.end());
    all.score.insert(all.score.end(), t.score.begin(), t.score.end());
  }
  return all;
}

// The examples from the odd (or the even) dev sentences, in the same order.
TuneSet tune_half(const TuneSet& t, bool odd) {
  TuneSet h;
  for (std::size_t e = 0; e < t.cls.size(); ++e) {
    if (static_cast<bool>(t.odd[e]) != odd) continue;
    h.cls.push_back(t.cls[e]);
    h.kind.push_back(t.kind[e]);
    h.odd.push_back(t.odd[e]);
    h.score.insert(h.score.end(), t.score.begin() + e * kC, t.score.begin() + (e + 1) * kC);
  }
  return h;
}

struct TuneFigures {
  double client_sent = 0, client_short = 0, all_sent = 0, all_short = 0;
};

TuneFigures tune_figures(const TuneSet& t, const std::vector<double>& prior) {
  std::vector<std::array<double, 4>> n(kC, {0, 0, 0, 0});  // sentences, right, snippets, right
  for (std::size_t e = 0; e < t.cls.size(); ++e) {
    const double* sc = &t.score[e * kC];
    int best = 0;
    for (int c = 1; c < kC; ++c)
      if (sc[c] + prior[c] > sc[best] + prior[best]) best = c;
    auto& v = n[t.cls[e]];
    v[t.kind[e] * 2] += 1;
    v[t.kind[e] * 2 + 1] += same_language(best, t.cls[e]) ? 1 : 0;
  }
  TuneFigures f;
  int k = 0, m = 0;
  for (int c = 0; c < kC; ++c) {
    if (n[c][0] <= 0) continue;
    f.all_sent += n[c][1] / n[c][0];
    f.all_short += n[c][3] / n[c][2];
    ++m;
    if (!kClient.count(kClasses[c])) continue;
    f.client_sent += n[c][1] / n[c][0];
    f.client_short += n[c][3] / n[c][2];
    ++k;
  }
  f.client_sent /= std::max(1, k);
  f.client_short /= std::max(1, k);
  f.all_sent /= std::max(1, m);
  f.all_short /= std::max(1, m);
  return f;
}

std::vector<double> tune_priors(const TuneSet& t, const std::vector<double>& prior, const Corpus& corpus,
                                double other_weight, double range) {
  const std::size_t ne = t.cls.size();
  // Each example's weight: its class's weight over the class's examples of its kind.
  std::vector<std::array<double, 2>> count(kC, {0, 0});
  for (std::size_t e = 0; e < ne; ++e) count[t.cls[e]][t.kind[e]] += 1;
  std::vector<double> w(ne);
  for (std::size_t e = 0; e < ne; ++e)
    w[e] = (kClient.count(kClasses[t.cls[e]]) ? 1.0 : other_weight) / count[t.cls[e]][t.kind[e]];
  std::vector<double> p = prior;
  std::vector<int> top1(ne), top2(ne);
  auto rank_all = [&] {
    for (std::size_t e = 0; e < ne; ++e) {
      const double* sc = &t.score[e * kC];
      int a = -1, b = -1;
      for (int c = 0; c < kC; ++c) {
        if (corpus.train[c].empty()) continue;
        const double v = sc[c] + p[c];
        if (a < 0 || v > sc[a] + p[a]) {
          b = a;
          a = c;
        } else if (b < 0 || v > sc[b] + p[b]) {
          b = c;
        }
      }
      top1[e] = a;
      top2[e] = b;
    }
  };
  auto beats = [](double v, int c, double u, int d) { return v > u || (v == u && c < d); };
  rank_all();
  for (int pass = 0; pass < 4; ++pass) {
    bool moved = false;
    for (int c = 0; c < kC; ++c) {
      if (corpus.train[c].empty()) continue;
      double best_gain = 1e-9, best_p = p[c];
      // The objective's change when p[c] takes the value q: only examples
      // whose winner changes count.
      for (double d = -range; d <= range + 1e-9; d += 0.1) {
        const double q = prior[c] + d;
        if (std::abs(q - p[c]) < 1e-12) continue;
        double gain = 0;
        for (std::size_t e = 0; e < ne; ++e) {
          const double* sc = &t.score[e * kC];
          const int a = top1[e];
          int now;
          if (a == c) {
            const int b = top2[e];
            now = beats(sc[c] + q, c, sc[b] + p[b], b) ? c : b;
          } else {
            now = beats(sc[c] + q, c, sc[a] + p[a], a) ? c : a;
          }
          if (now == a) continue;
          gain += w[e] * ((same_language(now, t.cls[e]) ? 1 : 0) - (same_language(a, t.cls[e]) ? 1 : 0));
        }
        if (gain > best_gain) {
          best_gain = gain;
          best_p = q;
        }
      }
      if (best_p != p[c]) {
        p[c] = best_p;
        moved = true;
        rank_all();
      }
    }
    if (!moved) break;
  }
  std::vector<double> off(kC);
  for (int c = 0; c < kC; ++c) off[c] = p[c] - prior[c];
  return off;
}

// Averaged perceptron with a margin over the training lines and short
// snippets of them, starting from the smoothed log-probabilities: the
// scoring stays counts × weights + priors, but the weights of n-grams that
// separate close languages get pushed apart where the counts alone do not.
// Updates are gathered per batch with the weights fixed and applied in
// example order, so the result does not depend on the thread count.
void refine(const Automaton& a, std::size_t nfeat, std::vector<double>& w, const std::vector<double>& prior,
            const Corpus& corpus, const Options& o) {
  std::vector<std::vector<std::uint32_t>> outs(a.next.size() / 256);
  for (const auto& [s, f] : a.output) outs[s] = f;
  struct Example {
    int cls;
    std::uint32_t line;
    int snip;  // 0: the whole line, k > 0: the k-th snippet
  };
  std::vector<Example> ex;
  for (int c = 0; c < kC; ++c)
    for (std::uint32_t i = 0; i < corpus.train[c].size(); ++i)
      for (int k = 0; k <= o.snippets; ++k) ex.push_back({c, i, k});
  std::uint64_t rng = 0x243F6A8885A308D3ull;
  auto next_rand = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  for (std::size_t i = ex.size(); i > 1; --i) std::swap(ex[i - 1], ex[next_rand() % i]);
  std::vector<double> sum(w.size(), 0.0);  // Σ t·update, for the average
  double t = 1;
  const std::size_t kBatch = static_cast<std::size_t>(std::max(1, o.batch));
  struct Update {
    int y = -1, p = -1;
    double weight = 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fv;
  };
  std::vector<Update> ups(kBatch);
  // Classes an example's class may not be confused with, as a flag per pair.
  std::vector<char> same(kC * kC, 0);
  for (int x = 0; x < kC; ++x)
    for (int y = 0; y < kC; ++y) same[x * kC + y] = x == y || (g_merge_norwegian && same_language(x, y));
  for (int e = 0; e < o.epochs; ++e) {
    std::size_t wrong = 0;
    for (std::size_t b0 = 0; b0 < ex.size(); b0 += kBatch) {
      const std::size_t nb = std::min(kBatch, ex.size() - b0);
      const int chunks = static_cast<int>(std::min<std::size_t>(64, nb));
      parallel_for(chunks, o.threads, [&](int ch) {
        std::vector<std::uint32_t> cnt(nfeat, 0);
        std::vector<std::uint32_t> touched;
        std::vector<double> sc(kC);
        for (std::size_t k = ch; k < nb; k += chunks) {
          const Example& x = ex[b0 + k];
          const std::string& line = corpus.train[x.cls][x.line];
          const std::string text =
              x.snip ? snippet(line, x.line * 31 + 11 + e + static_cast<std::size_t>(x.snip - 1) * 1000003) : line;
          touched.clear();
          std::uint32_t st = 0;
          for (unsigned char ch2 : text) {
            st = a.next[(st << 8) | ch2];
            for (auto f : outs[st]) {
              if (!cnt[f]) touched.push_back(f);
              ++cnt[f];
            }
          }
          for (int c = 0; c < kC; ++c) sc[c] = prior[c];
          for (auto f : touched) {
            const double n = cnt[f];
            const double* row = &w[static_cast<std::size_t>(f) * kC];
            for (int c = 0; c < kC; ++c) sc[c] += n * row[c];
          }
          int best = -1;
          for (int c = 0; c < kC; ++c)
            if (!same[x.cls * kC + c] && !corpus.train[c].empty() && (best < 0 || sc[c] > sc[best]))
              best = c;
          Update& u = ups[k];
          u.fv.clear();
          u.y = -1;
          if (best >= 0 && sc[x.cls] - sc[best] < o.margin) {
            u.weight = corpus.weight[x.cls][x.line] * class_factor(corpus, x.cls);
            u.y = x.cls;
            u.p = best;
            std::sort(touched.begin(), touched.end());
            for (auto f : touched) u.fv.emplace_back(f, cnt[f]);
          }
          for (auto f : touched) cnt[f] = 0;
        }
      });
      for (std::size_t k = 0; k < nb; ++k) {
        const Update& u = ups[k];
        if (u.y < 0) continue;
        ++wrong;
        for (auto [f, n] : u.fv) {
          const double d = o.eta * u.weight * n;
          const std::size_t i = static_cast<std::size_t>(f) * kC;
          w[i + u.y] += d;
          w[i + u.p] -= d;
          sum[i + u.y] += t * d;
          sum[i + u.p] -= t * d;
        }
      }
      t += 1;
    }
    std::fprintf(stderr, "epoch %d: %zu of %zu under the margin\n", e + 1, wrong, ex.size());
  }
  for (std::size_t i = 0; i < w.size(); ++i) w[i] -= sum[i] / t;
}

}  // namespace

int main(int argc, char** argv) {
  zemo::platform::binary_standard_streams();
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--train") o.train_dir = val();
    else if (a == "--out") o.out = val();
    else if (a == "--per-class") o.per_class = std::stoi(val());
    else if (a == "--pair-feats") o.pair_feats = std::stoi(val());
    else if (a == "--pair-per-error") o.pair_per_error = std::stoi(val());
    else if (a == "--pair-max") o.pair_max = std::stoi(val());
    else if (a == "--pair-min-errors") o.pair_min_errors = std::stoi(val());
    else if (a == "--alpha") o.alpha = std::stod(val());
    else if (a == "--mu") o.mu = std::stod(val());
    else if (a == "--threads") o.threads = std::stoi(val());
    else if (a == "--block") o.block = std::stoi(val());
    else if (a == "--dev") o.dev = true;
    else if (a == "--prior-temper") o.prior_temper = std::stod(val());
    else if (a == "--epochs") o.epochs = std::stoi(val());
    else if (a == "--eta") o.eta = std::stod(val());
    else if (a == "--margin") o.margin = std::stod(val());
    else if (a == "--no-quantise") o.quantise = false;
    else if (a == "--snap") o.snap = std::stoi(val());
    else if (a == "--batch") o.batch = std::stoi(val());
    else if (a == "--zero-init") o.zero_init = true;
    else if (a == "--client-weight") o.client_weight = std::stod(val());
    else if (a == "--sentence-share") o.sentence_share = std::stod(val());
    else if (a == "--snippets") o.snippets = std::stoi(val());
    else if (a == "--class-balance") o.class_balance = std::stod(val());
    else if (a == "--merge-norwegian") g_merge_norwegian = true;
    else if (a == "--select-snippets") o.select_snippets = std::stoi(val());
    else if (a == "--write-offsets") o.write_offsets = val();
    else if (a == "--prior-offsets") o.prior_offsets = val();
    else if (a == "--model") o.reprior = val();
    else if (a == "--offset-other-weight") o.offset_other_weight = std::stod(val());
    else if (a == "--offset-range") o.offset_range = std::stod(val());
    else if (a == "--max-n") g_max_n = std::clamp(std::stoi(val()), 1, 7);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  if (!o.prior_offsets.empty()) {
    std::ifstream in(o.prior_offsets);
    std::map<std::string, double> given;
    std::string code;
    for (double v; in >> code >> v;) given[code] = v;
    if (given.empty()) {
      std::fprintf(stderr, "cannot read prior offsets from %s\n", o.prior_offsets.c_str());
      return 1;
    }
    o.offsets.assign(kC, 0.0);
    for (int c = 0; c < kC; ++c)
      if (auto it = given.find(kClasses[c]); it != given.end()) o.offsets[c] = it->second;
  }

  if (!o.reprior.empty()) {
    // The offsets only move the priors, so a finished model takes them
    // without training again.
    if (o.offsets.empty() || o.out.empty()) {
      std::fprintf(stderr, "--model needs --prior-offsets and --out\n");
      return 2;
    }
    std::ifstream in(o.reprior, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", o.reprior.c_str());
      return 1;
    }
    ModelRecord m;
    try {
      m = zemo::langid::decode_model_text(text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", o.reprior.c_str(), e.what());
      return 1;
    }
    if (m.nb_classes.size() != static_cast<std::size_t>(kC)) {
      std::fprintf(stderr, "%s has %zu classes, not %d\n", o.reprior.c_str(), m.nb_classes.size(), kC);
      return 1;
    }
    for (int c = 0; c < kC; ++c) m.nb_pc[c] = static_cast<float>(m.nb_pc[c] + o.offsets[c]);
    std::ofstream out(o.out, std::ios::binary);
    out << zemo::langid::encode_model_text(m, {}, o.block);
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
      return 1;
    }
    return 0;
  }

  Corpus corpus;
  corpus.train.resize(kC);
  corpus.dev.resize(kC);
  for (int c = 0; c < kC; ++c) {
    auto lines = read_lines(o.train_dir + "/" + kClasses[c] + ".txt");
    for (std::size_t i = 0; i < lines.size(); ++i)
      (o.dev && i % 10 == 9 ? corpus.dev : corpus.train)[c].push_back(std::move(lines[i]));
  }

  even_out_sentences(corpus, o.sentence_share);
  if (o.class_balance > 0) balance_classes(corpus, o.class_balance);

  // Document frequency of every n-gram per class; with --select-snippets
  // each line's snippets count as documents of their own, so that n-grams
  // that tell languages apart inside a few words weigh more.
  std::vector<std::vector<std::pair<Key, std::uint32_t>>> df(kC);
  std::vector<double> docs(kC, 0);
  parallel_for(kC, o.threads, [&](int c) {
    KeyMap<std::pair<std::uint32_t, std::uint32_t>> m;  // lines, documents
    std::vector<Key> keys;
    for (std::size_t i = 0; i < corpus.train[c].size(); ++i) {
      const auto& line = corpus.train[c][i];
      line_keys(line, keys);
      for (Key k : keys) {
        auto& v = m[k];
        ++v.first;
        ++v.second;
      }
      for (int j = 0; j < o.select_snippets; ++j) {
        line_keys(snippet(line, i * 17 + 5 + static_cast<std::size_t>(j) * 7919), keys);
        for (Key k : keys) ++m[k].second;
      }
    }
    docs[c] = static_cast<double>(corpus.train[c].size()) * (1 + o.select_snippets);
    auto& out = df[c];
    m.for_each([&](Key k, std::pair<std::uint32_t, std::uint32_t> v) {
      if (v.first >= 2) out.emplace_back(k, v.second);  // one line of a class is no evidence
    });
    std::sort(out.begin(), out.end());
  });
  std::vector<int> with_data;
  for (int c = 0; c < kC; ++c)
    if (!corpus.train[c].empty()) with_data.push_back(c);
  const double nclasses = static_cast<double>(with_data.size());

  // Sum over classes of P(n-gram in a line | class).
  KeyMap<double> total;
  for (int c : with_data)
    for (auto [k, v] : df[c]) total[k] += double(v) / docs[c];

  std::set<Key> selected;
  for (int c : with_data) {
    const double n = docs[c];
    std::vector<std::pair<double, Key>> scored;
    for (auto [k, v] : df[c]) {
      const double a = v / n;
      const double b = (*total.find(k) - a) / (nclasses - 1);
      if (a <= b) continue;
      scored.emplace_back(-info_gain(1.0 / nclasses, a, b), k);
    }
    std::sort(scored.begin(), scored.end());
    for (std::size_t i = 0; i < std::min<std::size_t>(o.per_class, scored.size()); ++i) selected.insert(scored[i].second);
  }
  std::fprintf(stderr, "first pass: %zu features\n", selected.size());

  auto build = [&](const std::set<Key>& sel, Automaton& a, std::vector<std::string>& feats, bool last) {
    feats.clear();
    for (Key k : sel) feats.push_back(key_bytes(k));
    // In state order (shorter first, then by bytes): the record then derives
    // each state's feature list instead of storing it.
    std::sort(feats.begin(), feats.end(), [](const std::string& x, const std::string& y) {
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    a = build_automaton(feats);
    const auto counts = count_features(a, feats.size(), corpus, o.threads);
    Options mo = o;
    if (!last) {
      mo.epochs = 0;  // the first model only finds the confused pairs
      mo.snap = 0;
      mo.zero_init = false;
      mo.offsets.clear();
    }
    return make_record(a, feats.size(), counts, corpus, mo);
  };
  Automaton a;
  std::vector<std::string> feats;
  ModelRecord rec = build(selected, a, feats, o.pair_feats <= 0);

  if (o.pair_feats > 0) {
    // Pairs the first model confuses on its own training text.
    LanguageIdentifier first(rec.nb_ptc, rec.nb_pc, feats.size(), rec.nb_classes, rec.tk_nextmove, rec.tk_output);
    std::vector<std::map<int, int>> conf(kC);
    parallel_for(kC, o.threads, [&](int c) {
      std::map<int, int> mine;
      for (std::size_t i = 0; i < corpus.train[c].size(); i += 3) {
        const auto& line = corpus.train[c][i];
        for (const auto& text : {line, snippet(line, i * 13 + 1)}) {
          const auto code = first.classify(text).first;
          const int p = static_cast<int>(std::find(rec.nb_classes.begin(), rec.nb_classes.end(), code) -
                                         rec.nb_classes.begin());
          if (p != c && !(g_merge_norwegian && same_language(p, c))) ++mine[p];
        }
      }
      conf[c] = mine;
    });
    std::map<std::pair<int, int>, int> pairs;
    for (int c = 0; c < kC; ++c)
      for (auto [p, n] : conf[c])
        pairs[{std::min(c, p), std::max(c, p)}] += n;
    std::erase_if(pairs, [&](const auto& kv) { return kv.second < o.pair_min_errors; });
    std::fprintf(stderr, "confused pairs: %zu\n", pairs.size());
    for (const auto& [xy, errors] : pairs) {
      const auto [x, y] = xy;
      const std::size_t want = static_cast<std::size_t>(
          std::min(std::max(o.pair_feats, o.pair_max), o.pair_feats + o.pair_per_error * errors));
      if (errors >= 30) std::fprintf(stderr, "  %s-%s %d errors: %zu features\n", kClasses[x], kClasses[y], errors, want);
      if (corpus.train[x].empty() || corpus.train[y].empty()) continue;
      // Information gain between the two classes only, in both directions.
      const auto& dx = df[x];
      const auto& dy = df[y];
      const double nx = docs[x], ny = docs[y];
      std::vector<std::pair<double, Key>> scored;
      std::size_t i = 0, j = 0;
      while (i < dx.size() || j < dy.size()) {
        Key k;
        double px = 0, py = 0;
        if (j == dy.size() || (i < dx.size() && dx[i].first < dy[j].first)) {
          k = dx[i].first;
          px = dx[i++].second / nx;
        } else if (i == dx.size() || dy[j].first < dx[i].first) {
          k = dy[j].first;
          py = dy[j++].second / ny;
        } else {
          k = dx[i].first;
          px = dx[i++].second / nx;
          py = dy[j++].second / ny;
        }
        scored.emplace_back(-info_gain(0.5, px, py), k);
      }
      std::sort(scored.begin(), scored.end());
      for (std::size_t i = 0; i < std::min(want, scored.size()); ++i) selected.insert(scored[i].second);
    }
    std::fprintf(stderr, "with pair features: %zu features\n", selected.size());
    rec = build(selected, a, feats, true);
  }
  std::fprintf(stderr, "features %zu, states %zu\n", feats.size(), a.next.size() / 256);

  if (o.dev) {
    LanguageIdentifier id(rec.nb_ptc, rec.nb_pc, feats.size(), rec.nb_classes, rec.tk_nextmove, rec.tk_output);
    report_dev(id, corpus);
    if (!o.write_offsets.empty()) {
      const std::vector<double> prior(rec.nb_pc.begin(), rec.nb_pc.end());
      // An honest figure first: offsets tuned on one half, measured on the other.
      const TuneSet both = tune_set(id, rec.nb_pc, corpus, o.threads);
      const TuneSet even = tune_half(both, false), odd = tune_half(both, true);
      const auto half = tune_priors(even, prior, corpus, o.offset_other_weight, o.offset_range);
      std::vector<double> tuned = prior;
      for (int c = 0; c < kC; ++c) tuned[c] += half[c];
      const TuneFigures before = tune_figures(odd, prior), after = tune_figures(odd, tuned);
      std::printf("prior offsets tuned on the even dev sentences, on the odd ones: client sentences %.4f -> %.4f, "
                  "short %.4f -> %.4f; all sentences %.4f -> %.4f, short %.4f -> %.4f\n",
                  before.client_sent, after.client_sent, before.client_short, after.client_short, before.all_sent,
                  after.all_sent, before.all_short, after.all_short);
      const auto off = tune_priors(both, prior, corpus, o.offset_other_weight, o.offset_range);
      std::ofstream out(o.write_offsets);
      for (int c = 0; c < kC; ++c) out << kClasses[c] << ' ' << off[c] << '\n';
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", o.write_offsets.c_str());
        return 1;
      }
    }
  }
  if (!o.out.empty()) {
    const std::string text = zemo::langid::encode_model_text(rec, a.base, o.block);
    std::ofstream out(o.out, std::ios::binary);
    out << text;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
      return 1;
    }
    std::fprintf(stderr, "wrote %s: %zu characters (record %zu bytes)\n", o.out.c_str(), text.size(),
                 zemo::langid::write_record(rec, a.base).size());
  }
  return 0;
}
