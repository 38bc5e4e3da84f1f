#include "langid/identifier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/utf8.h"

namespace zemo::langid {

namespace {

int log_level() {
  // 0 silent, 1 info, 2 info and debug.
  static const int level = [] {
    const char* v = std::getenv("ZEMO_LANGID_DEBUG");
    if (!v || !*v) return 0;
    return std::string_view(v) == "info" ? 1 : 2;
  }();
  return level;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  // Surrogates keep their three-byte form: a character text never fails
  // to encode, and equals the same bytes given directly.
  for (char32_t cp : text) utf8::append_keeping_surrogates(out, cp);
  return out;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  return data;
}

// Sort key that keeps the order strict even for NaN scores of a damaged model.
double order_key(double v) { return std::isnan(v) ? -HUGE_VAL : v; }

}  // namespace

void log_debug(const std::string& line) {
  if (log_level() >= 2) std::fprintf(stderr, "zemo.langid DEBUG %s\n", line.c_str());
}
void log_info(const std::string& line) {
  if (log_level() >= 1) std::fprintf(stderr, "zemo.langid INFO %s\n", line.c_str());
}

LanguageIdentifier LanguageIdentifier::from_modelstring(std::string_view text, bool norm_probs) {
  // The feature lists go straight to the flat form the counting loop uses.
  FlatOutputs flat;
  ModelRecord m = decode_model_text(text, &flat);
  return LanguageIdentifier(std::move(m), std::move(flat), norm_probs);
}

LanguageIdentifier LanguageIdentifier::from_modelstring(std::u32string_view text, bool norm_probs) {
  return from_modelstring(std::string_view(to_utf8(text)), norm_probs);
}

LanguageIdentifier LanguageIdentifier::from_modelpath(const std::filesystem::path& path, bool norm_probs) {
  return from_modelstring(std::string_view(read_whole(path)), norm_probs);
}

LanguageIdentifier::LanguageIdentifier(std::vector<float> nb_ptc, std::vector<float> nb_pc, std::size_t nb_numfeats,
                                       std::vector<std::string> nb_classes, std::vector<std::uint16_t> tk_nextmove,
                                       OutputMap tk_output, bool norm_probs)
    : full_ptc_(std::move(nb_ptc)),
      full_pc_(std::move(nb_pc)),
      full_classes_(std::move(nb_classes)),
      numfeats_(nb_numfeats),
      nextmove_(std::move(tk_nextmove)),
      norm_probs_(norm_probs) {
  check_tables();
  const std::size_t states = nextmove_.size() / 256;
  for (const auto& [state, feats] : tk_output) {
    if (state >= states)
      throw ModelFormatError("tk_output names state " + std::to_string(state) + " of " + std::to_string(states));
    if (feats.empty()) continue;
    out_states_.push_back(state);
    out_offsets_.push_back(static_cast<std::uint32_t>(out_feats_.size()));
    for (auto x : feats) {
      if (x >= numfeats_)
        throw ModelFormatError("tk_output names feature " + std::to_string(x) + " of " + std::to_string(numfeats_));
      out_feats_.push_back(x);
    }
  }
  out_offsets_.push_back(static_cast<std::uint32_t>(out_feats_.size()));
}

LanguageIdentifier::LanguageIdentifier(ModelRecord&& m, FlatOutputs&& flat, bool norm_probs)
    : full_ptc_(std::move(m.nb_ptc)),
      full_pc_(std::move(m.nb_pc)),
      full_classes_(std::move(m.nb_classes)),
      numfeats_(full_pc_.empty() ? 0 : full_ptc_.size() / full_pc_.size()),
      nextmove_(std::move(m.tk_nextmove)),
      out_states_(std::move(flat.states)),
      out_offsets_(std::move(flat.offsets)),
      out_feats_(std::move(flat.feats)),
      norm_probs_(norm_probs) {
  check_tables();
  const std::size_t states = nextmove_.size() / 256;
  if (out_offsets_.size() != out_states_.size() + 1 || out_offsets_.back() != out_feats_.size())
    throw ModelFormatError("tk_output lists are malformed");
  for (std::size_t i = 0; i < out_states_.size(); ++i) {
    if (out_states_[i] >= states)
      throw ModelFormatError("tk_output names state " + std::to_string(out_states_[i]) + " of " +
                             std::to_string(states));
    if ((i && out_states_[i] <= out_states_[i - 1]) || out_offsets_[i] > out_offsets_[i + 1])
      throw ModelFormatError("tk_output lists are malformed");
  }
  std::uint32_t top = 0;
  for (auto x : out_feats_) top = std::max(top, x);
  if (!out_feats_.empty() && top >= numfeats_)
    throw ModelFormatError("tk_output names feature " + std::to_string(top) + " of " + std::to_string(numfeats_));
}

void LanguageIdentifier::check_tables() {
  const std::size_t c = full_pc_.size();
  if (c == 0) throw ModelFormatError("model has no classes");
  if (full_ptc_.size() % c != 0)
    throw ModelFormatError("nb_ptc length " + std::to_string(full_ptc_.size()) + " is not a multiple of the " +
                           std::to_string(c) + " classes");
  if (full_ptc_.size() / c != numfeats_)
    throw ModelFormatError("nb_ptc holds " + std::to_string(full_ptc_.size() / c) + " features, not " +
                           std::to_string(numfeats_));
  if (full_classes_.size() != c)
    throw ModelFormatError("model names " + std::to_string(full_classes_.size()) + " classes but has " +
                           std::to_string(c) + " priors");
  if (nextmove_.empty() || nextmove_.size() % 256 != 0 || nextmove_.size() / 256 > 65536)
    throw ModelFormatError("tk_nextmove is not a table of 1 to 65536 states by 256 bytes");
  const std::size_t states = nextmove_.size() / 256;
  // The largest entry decides; a plain maximum runs at memory speed.
  std::uint16_t top = 0;
  for (std::uint16_t next : nextmove_) top = std::max(top, next);
  if (top >= states)
    throw ModelFormatError("tk_nextmove names state " + std::to_string(top) + " of " + std::to_string(states));
  pc_ = full_pc_;
  classes_ = full_classes_;
}

void LanguageIdentifier::set_languages(const std::optional<std::vector<std::string>>& langs) {
  {
    std::string list = "None";
    if (langs) {
      list = "[";
      for (std::size_t i = 0; i < langs->size(); ++i) list += (i ? ", '" : "'") + (*langs)[i] + "'";
      list += "]";
    }
    log_debug("restricting languages to: " + list);
  }
  if (!langs) {
    ptc_.clear();
    ptc_.shrink_to_fit();
    pc_ = full_pc_;
    classes_ = full_classes_;
    return;
  }
  for (const auto& code : *langs)
    if (std::find(full_classes_.begin(), full_classes_.end(), code) == full_classes_.end())
      throw std::invalid_argument("Unknown language code " + code);
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < full_classes_.size(); ++i)
    if (std::find(langs->begin(), langs->end(), full_classes_[i]) != langs->end()) keep.push_back(i);
  const std::size_t c = full_classes_.size(), k = keep.size();
  std::vector<float> ptc(numfeats_ * k);
  for (std::size_t f = 0; f < numfeats_; ++f)
    for (std::size_t j = 0; j < k; ++j) ptc[f * k + j] = full_ptc_[f * c + keep[j]];
  std::vector<float> pc(k);
  std::vector<std::string> classes(k);
  for (std::size_t j = 0; j < k; ++j) {
    pc[j] = full_pc_[keep[j]];
    classes[j] = full_classes_[keep[j]];
  }
  ptc_ = std::move(ptc);
  pc_ = std::move(pc);
  classes_ = std::move(classes);
}

namespace {

// Counts the states the automaton enters over `text`, as one sequential
// pass from state 0 would. One pass is a chain of dependent table loads,
// so longer texts are cut into kStreams pieces walked side by side; every
// piece after the first starts (speculatively) in state 0 and is corrected
// afterwards by walking the true state alongside the speculative one until
// the two meet, after which they can never differ again.
constexpr std::size_t kStreams = 4;
constexpr std::size_t kMinPiece = 256;

void count_visits(const std::uint16_t* next, std::size_t states, std::string_view text, std::uint32_t* v) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n < kStreams * kMinPiece) {
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < n; ++i) {
      state = next[(state << 8) | p[i]];
      ++v[state];
    }
    return;
  }
  const std::size_t piece = n / kStreams;
  std::uint32_t st[kStreams] = {};
  // Odd streams count into a second array: increments of one common state
  // by neighbouring streams would otherwise wait on each other.
  std::vector<std::uint32_t> odd(states, 0);
  std::uint32_t* w = odd.data();
  for (std::size_t i = 0; i < piece; ++i) {
    for (std::size_t k = 0; k < kStreams; k += 2) {
      st[k] = next[(st[k] << 8) | p[k * piece + i]];
      ++v[st[k]];
      st[k + 1] = next[(st[k + 1] << 8) | p[(k + 1) * piece + i]];
      ++w[st[k + 1]];
    }
  }
  for (std::size_t i = 0; i < states; ++i) v[i] += w[i];
  // The last piece also takes the remainder.
  std::uint32_t last = st[kStreams - 1];
  for (std::size_t i = kStreams * piece; i < n; ++i) {
    last = next[(last << 8) | p[i]];
    ++v[last];
  }
  st[kStreams - 1] = last;
  std::uint32_t truth = st[0];  // state at the end of piece 0
  for (std::size_t k = 1; k < kStreams; ++k) {
    const std::size_t begin = k * piece, end = k + 1 == kStreams ? n : begin + piece;
    std::uint32_t t = truth, s = 0;
    std::size_t i = begin;
    for (; i < end; ++i) {
      t = next[(t << 8) | p[i]];
      s = next[(s << 8) | p[i]];
      if (t == s) break;
      --v[s];
      ++v[t];
    }
    truth = i < end ? st[k] : t;
  }
}

}  // namespace

std::vector<std::uint32_t> LanguageIdentifier::instance2fv(std::string_view text) const {
  const std::size_t states = nextmove_.size() / 256;
  std::vector<std::uint32_t> visits(states, 0);
  std::uint32_t* v = visits.data();
  count_visits(nextmove_.data(), states, text, v);
  std::vector<std::uint32_t> fv(numfeats_, 0);
  for (std::size_t i = 0; i < out_states_.size(); ++i) {
    const std::uint32_t count = v[out_states_[i]];
    if (!count) continue;
    for (std::uint32_t j = out_offsets_[i]; j < out_offsets_[i + 1]; ++j) fv[out_feats_[j]] += count;
  }
  return fv;
}

std::vector<std::uint32_t> LanguageIdentifier::instance2fv(std::u32string_view text) const {
  return instance2fv(std::string_view(to_utf8(text)));
}

std::vector<double> LanguageIdentifier::nb_classprobs(const std::vector<std::uint32_t>& fv) const {
  const std::size_t c = classes_.size();
  const float* ptc = ptc_.empty() && c == full_classes_.size() ? full_ptc_.data() : ptc_.data();
  std::vector<double> acc(c, 0.0);
  const std::size_t n = std::min(fv.size(), numfeats_);
  double* a = acc.data();
  for (std::size_t f = 0; f < n; ++f) {
    if (!fv[f]) continue;  // a zero count adds exactly nothing
    const double count = fv[f];
    const float* row = ptc + f * c;
    for (std::size_t j = 0; j < c; ++j) a[j] += count * static_cast<double>(row[j]);
  }
  for (std::size_t j = 0; j < c; ++j) a[j] += static_cast<double>(pc_[j]);
  return acc;
}

std::vector<double> LanguageIdentifier::normalise(std::vector<double> s) const {
  if (!norm_probs_) return s;
  const std::size_t c = s.size();
  std::vector<double> p(c);
  for (std::size_t i = 0; i < c; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
      const double d = s[j] - s[i];
      // exp of anything below -746 is exactly 0 and adds nothing; once the
      // sum is infinite the probability is exactly 0. Both shortcuts give the
      // same value as summing every term.
      if (d < -746.0) continue;
      sum += std::exp(d);
      if (std::isinf(sum)) break;
    }
    p[i] = 1.0 / sum;
  }
  return p;
}

std::vector<double> LanguageIdentifier::scores(std::string_view bytes) const {
  return normalise(nb_classprobs(instance2fv(bytes)));
}

Result LanguageIdentifier::classify(std::string_view text) const {
  if (classes_.empty()) throw std::logic_error("no language classes are in force");
  const auto p = scores(text);
  std::size_t best = 0;
  for (std::size_t j = 1; j < p.size(); ++j)
    if (p[j] > p[best]) best = j;  // strict: the first of equal values wins
  return {classes_[best], p[best]};
}

Result LanguageIdentifier::classify(std::u32string_view text) const { return classify(std::string_view(to_utf8(text))); }

Ranking LanguageIdentifier::rank(std::string_view text) const {
  const auto p = scores(text);
  Ranking out;
  out.reserve(p.size());
  for (std::size_t j = 0; j < p.size(); ++j) out.emplace_back(classes_[j], p[j]);
  std::sort(out.begin(), out.end(), [](const Result& a, const Result& b) {
    const double ka = order_key(a.second), kb = order_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first > b.first;
  });
  return out;
}

Ranking LanguageIdentifier::rank(std::u32string_view text) const { return rank(std::string_view(to_utf8(text))); }

std::pair<std::filesystem::path, Result> LanguageIdentifier::cl_path(const std::filesystem::path& path) const {
  return {path, classify(std::string_view(read_whole(path)))};
}

std::pair<std::filesystem::path, Ranking> LanguageIdentifier::rank_path(const std::filesystem::path& path) const {
  return {path, rank(std::string_view(read_whole(path)))};
}

}  // namespace zemo::langid
