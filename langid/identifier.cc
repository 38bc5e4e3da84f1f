#include "langid/identifier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/platform/memory.h"
#include "common/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Transposes the 8 × 8 block of 16-bit values held one row per register.
inline void transpose8(__m128i* a) {
  const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpackhi_epi16(a[0], a[1]);
  const __m128i b2 = _mm_unpacklo_epi16(a[2], a[3]), b3 = _mm_unpackhi_epi16(a[2], a[3]);
  const __m128i b4 = _mm_unpacklo_epi16(a[4], a[5]), b5 = _mm_unpackhi_epi16(a[4], a[5]);
  const __m128i b6 = _mm_unpacklo_epi16(a[6], a[7]), b7 = _mm_unpackhi_epi16(a[6], a[7]);
  const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
  const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
  const __m128i c4 = _mm_unpacklo_epi32(b4, b6), c5 = _mm_unpackhi_epi32(b4, b6);
  const __m128i c6 = _mm_unpacklo_epi32(b5, b7), c7 = _mm_unpackhi_epi32(b5, b7);
  a[0] = _mm_unpacklo_epi64(c0, c4);
  a[1] = _mm_unpackhi_epi64(c0, c4);
  a[2] = _mm_unpacklo_epi64(c1, c5);
  a[3] = _mm_unpackhi_epi64(c1, c5);
  a[4] = _mm_unpacklo_epi64(c2, c6);
  a[5] = _mm_unpackhi_epi64(c2, c6);
  a[6] = _mm_unpacklo_epi64(c3, c7);
  a[7] = _mm_unpackhi_epi64(c3, c7);
}

inline void load8(const std::uint16_t* p, __m128i* a) {
  for (int k = 0; k < 8; ++k) a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 256));
}

inline void store8(std::uint16_t* p, const __m128i* a) {
  for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k * 256), a[k]);
}
#endif

// Transposes the 256 × 256 matrix at m in place.
void transpose256(std::uint16_t* m) {
#if defined(__SSE2__)
  for (std::size_t i = 0; i < 256; i += 8) {
    for (std::size_t j = i; j < 256; j += 8) {
      __m128i a[8], b[8];
      load8(m + i * 256 + j, a);
      transpose8(a);
      if (i == j) {
        store8(m + i * 256 + j, a);
        continue;
      }
      load8(m + j * 256 + i, b);
      transpose8(b);
      store8(m + j * 256 + i, a);
      store8(m + i * 256 + j, b);
    }
  }
#else
  for (std::size_t i = 0; i < 256; ++i)
    for (std::size_t j = i + 1; j < 256; ++j) std::swap(m[i * 256 + j], m[j * 256 + i]);
#endif
}

// Turns the row-major table t (t[s * 256 + b] for blocks × 256 states)
// into its columns (t[b * blocks * 256 + s]) in the same memory: loading
// then needs no second table, whose fresh pages would cost more than the
// rearranging. Each block of 256 states is a square that transposes in
// place; then the 512-byte pieces (block i, byte b) are put in column
// order (b, i) by following the permutation's cycles.
void rows_to_columns(std::uint16_t* t, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) transpose256(t + i * 65536);
  constexpr std::size_t kPiece = 256;
  const std::size_t pieces = blocks * 256;
  // Position d = b * blocks + i takes the piece from position i * 256 + b.
  const auto source = [blocks](std::size_t d) { return (d % blocks) * 256 + d / blocks; };
  std::vector<bool> done(pieces, false);
  std::uint16_t held[kPiece];
  for (std::size_t start = 0; start < pieces; ++start) {
    if (done[start]) continue;
    done[start] = true;
    std::size_t from = source(start);
    if (from == start) continue;
    std::memcpy(held, t + start * kPiece, sizeof held);
    std::size_t to = start;
    while (from != start) {
      std::memcpy(t + to * kPiece, t + from * kPiece, sizeof held);
      done[from] = true;
      to = from;
      from = source(to);
    }
    std::memcpy(t + to * kPiece, held, sizeof held);
  }
}

// Gives the memory of v beyond its size back to the system. Copying into
// a smaller vector would fault in fresh pages, which costs more here than
// the whole rearrangement; on Linux the unused whole pages are dropped in
// place instead (they lie inside v's own block, so the allocator's
// bookkeeping around the block is untouched).
void release_tail(std::vector<std::uint16_t>& v) {
  if (!platform::release_unused_pages(v.data() + v.size(), v.data() + v.capacity())) v.shrink_to_fit();
}

// A hash of one column (a whole number of 256-entry blocks), in four
// independent lanes so that it runs at memory speed.
std::uint64_t column_hash(const std::uint16_t* col, std::size_t n) {
  std::uint64_t h[4] = {1, 2, 3, 4};
  for (std::size_t i = 0; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, col + i + 4 * k, sizeof w);
      h[k] = (h[k] ^ w) * 0x9E3779B97F4A7C15ull;
      h[k] ^= h[k] >> 29;
    }
  return h[0] ^ (h[1] * 3) ^ (h[2] * 5) ^ (h[3] * 7);
}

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
      norm_probs_(norm_probs) {
  check_tables(tk_nextmove);
  for (const auto& [state, feats] : tk_output) {
    if (state >= states_)
      throw ModelFormatError("tk_output names state " + std::to_string(state) + " of " + std::to_string(states_));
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
  build_columns(std::move(tk_nextmove));
}

LanguageIdentifier::LanguageIdentifier(ModelRecord&& m, FlatOutputs&& flat, bool norm_probs)
    : full_ptc_(std::move(m.nb_ptc)),
      full_pc_(std::move(m.nb_pc)),
      full_classes_(std::move(m.nb_classes)),
      numfeats_(full_pc_.empty() ? 0 : full_ptc_.size() / full_pc_.size()),
      out_states_(std::move(flat.states)),
      out_offsets_(std::move(flat.offsets)),
      out_feats_(std::move(flat.feats)),
      norm_probs_(norm_probs) {
  check_tables(m.tk_nextmove);
  if (out_offsets_.size() != out_states_.size() + 1 || out_offsets_.back() != out_feats_.size())
    throw ModelFormatError("tk_output lists are malformed");
  for (std::size_t i = 0; i < out_states_.size(); ++i) {
    if (out_states_[i] >= states_)
      throw ModelFormatError("tk_output names state " + std::to_string(out_states_[i]) + " of " +
                             std::to_string(states_));
    if ((i && out_states_[i] <= out_states_[i - 1]) || out_offsets_[i] > out_offsets_[i + 1])
      throw ModelFormatError("tk_output lists are malformed");
  }
  std::uint32_t top = 0;
  for (auto x : out_feats_) top = std::max(top, x);
  if (!out_feats_.empty() && top >= numfeats_)
    throw ModelFormatError("tk_output names feature " + std::to_string(top) + " of " + std::to_string(numfeats_));
  build_columns(std::move(m.tk_nextmove));
}

void LanguageIdentifier::check_tables(const std::vector<std::uint16_t>& nextmove) {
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
  if (nextmove.empty() || nextmove.size() % 256 != 0 || nextmove.size() / 256 > 65536)
    throw ModelFormatError("tk_nextmove is not a table of 1 to 65536 states by 256 bytes");
  const std::size_t states = nextmove.size() / 256;
  // The largest entry decides; a plain maximum runs at memory speed.
  std::uint16_t top = 0;
  for (std::uint16_t next : nextmove) top = std::max(top, next);
  if (top >= states)
    throw ModelFormatError("tk_nextmove names state " + std::to_string(top) + " of " + std::to_string(states));
  states_ = states;
  pc_ = full_pc_;
  classes_ = full_classes_;
}

void LanguageIdentifier::build_columns(std::vector<std::uint16_t>&& nextmove) {
  // Whole blocks of 256 states, an odd number of them: one state's entries
  // for different bytes then do not all fall in one cache set. The padding
  // states' entries are never read. The record reader leaves room for the
  // padding, so the table does not move.
  const std::size_t blocks = ((states_ + 255) / 256) | 1;
  stride_ = blocks * 256;
  nextmove.resize(stride_ * 256, 0);
  rows_to_columns(nextmove.data(), blocks);
  // Many bytes lead every state to the same place (bytes no feature holds
  // send all to state 0; letters of one script often act alike): such
  // columns are kept once, which gives back about a third of the table.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> kept;  // hash, slot
  std::uint32_t slots = 0;
  const std::size_t bytes = stride_ * sizeof(std::uint16_t);
  for (std::size_t b = 0; b < 256; ++b) {
    const std::uint16_t* col = nextmove.data() + b * stride_;
    const std::uint64_t h = column_hash(col, stride_);
    std::uint32_t slot = slots;
    for (const auto& [kh, ks] : kept)
      if (kh == h && std::memcmp(nextmove.data() + std::size_t{ks} * stride_, col, bytes) == 0) {
        slot = ks;
        break;
      }
    if (slot == slots) {
      if (slot != b) std::memcpy(nextmove.data() + std::size_t{slot} * stride_, col, bytes);
      kept.emplace_back(h, slot);
      ++slots;
    }
    column_of_[b] = static_cast<std::uint32_t>(slot * stride_);
  }
  nextmove.resize(std::size_t{slots} * stride_);
  release_tail(nextmove);
  columns_ = std::move(nextmove);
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

// The transition table by columns: the state after s on byte b is
// column[b][s].
struct Columns {
  const std::uint16_t* const* column;
};

// Keeps `x` in a register as it stands. Without it the compiler folds the
// column base into the state's address arithmetic, which puts an add (and a
// register copy) on the chain of dependent loads.
template <typename T>
inline void opaque(T& x) {
#if defined(__GNUC__)
  asm("" : "+r"(x));
#else
  (void)x;
#endif
}

inline std::size_t step(const Columns& t, std::size_t s, unsigned char b) {
  const std::uint16_t* col = t.column[b];
  opaque(col);
  return col[s];
}

// Counts the states the automaton enters over `text`, as one sequential
// pass from state 0 would. One pass is a chain of dependent table loads,
// so the text is walked in blocks of kStreams adjacent chunks side by side:
// the streams stay in one stretch of text and so share its working set.
// Every chunk after the first of a block starts (speculatively) in state 0
// and is corrected afterwards by walking the true state alongside the
// speculative one until the two meet, after which they can never differ
// again. The walk needs no particular automaton: should the two never
// meet, the correction covers the whole chunk.
constexpr std::size_t kStreams = 8;
// Chunk lengths are an odd number of 64-byte lines, so the streams' text
// reads fall in different cache sets. Long texts take long chunks (the
// corrections cost a few steps per chunk); what is left, short ones.
constexpr std::size_t kLongChunk = 17 * 64;
constexpr std::size_t kShortChunk = 3 * 64;

// Walks chunk `c` from the true state `truth` beside the speculative walk
// from state 0 that ended in `spec_end`, moving the counts where the two
// differ; returns the true state at the end of the chunk.
std::size_t correct(const Columns& t, const unsigned char* c, std::size_t len, std::size_t truth, std::size_t spec_end,
                    std::uint32_t* v) {
  std::size_t s = 0;
  for (std::size_t i = 0; i < len; ++i) {
    truth = step(t, truth, c[i]);
    s = step(t, s, c[i]);
    if (truth == s) return spec_end;
    --v[s];
    ++v[truth];
  }
  return truth;
}

// Counts the whole blocks of kStreams chunks of B bytes at the start of
// p[0, n), continuing from state `state`, which it leaves at the end of the
// last block. Returns the bytes counted.
template <std::size_t B>
std::size_t count_blocks(const Columns& t, const unsigned char* p, std::size_t n, std::size_t& state,
                         std::uint32_t* v) {
  static_assert(kStreams == 8);
  constexpr std::size_t kBlock = kStreams * B;
  std::size_t pos = 0;
  for (; pos + kBlock <= n; pos += kBlock) {
    const unsigned char* q = p + pos;
    std::size_t s0 = state, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    const unsigned char* const end = q + B;
    for (; q != end; ++q) {
      // One stream's step: the next state straight into the state's own
      // register, then its count.
#define ZEMO_LANGID_STEP(k, s) \
  {                            \
    s = step(t, s, q[k * B]);  \
    opaque(s);                 \
    ++v[s];                    \
  }
      ZEMO_LANGID_STEP(0, s0)
      ZEMO_LANGID_STEP(1, s1)
      ZEMO_LANGID_STEP(2, s2)
      ZEMO_LANGID_STEP(3, s3)
      ZEMO_LANGID_STEP(4, s4)
      ZEMO_LANGID_STEP(5, s5)
      ZEMO_LANGID_STEP(6, s6)
      ZEMO_LANGID_STEP(7, s7)
#undef ZEMO_LANGID_STEP
    }
    const std::size_t ends[kStreams] = {s0, s1, s2, s3, s4, s5, s6, s7};
    const unsigned char* chunk = p + pos;
    state = s0;
    for (std::size_t k = 1; k < kStreams; ++k) state = correct(t, chunk + k * B, B, state, ends[k], v);
  }
  return pos;
}

void count_visits(const Columns& t, std::string_view text, std::uint32_t* v) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t state = 0;
  std::size_t pos = count_blocks<kLongChunk>(t, p, n, state, v);
  pos += count_blocks<kShortChunk>(t, p + pos, n - pos, state, v);
  for (; pos < n; ++pos) {
    state = step(t, state, p[pos]);
    ++v[state];
  }
}

}  // namespace

std::vector<std::uint32_t> LanguageIdentifier::instance2fv(std::string_view text) const {
  std::vector<std::uint32_t> visits(states_, 0);
  const std::uint32_t* v = visits.data();
  // Each byte's column as an address: the counting loop then adds nothing to it.
  const std::uint16_t* column[256];
  for (std::size_t b = 0; b < 256; ++b) column[b] = columns_.data() + column_of_[b];
  count_visits({column}, text, visits.data());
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
  std::vector<FeatureCount> present;
  const std::size_t n = std::min(fv.size(), numfeats_);
  for (std::size_t f = 0; f < n; ++f)
    if (fv[f]) present.push_back({static_cast<std::uint32_t>(f), fv[f]});  // a zero count adds exactly nothing
  return classprobs(present);
}

std::vector<double> LanguageIdentifier::classprobs(const std::vector<FeatureCount>& present) const {
  const std::size_t c = classes_.size();
  const float* ptc = ptc_.empty() && c == full_classes_.size() ? full_ptc_.data() : ptc_.data();
  std::vector<double> acc(c, 0.0);
  double* a = acc.data();
  for (const auto& [f, n] : present) {
    const double count = n;
    const float* row = ptc + std::size_t{f} * c;
    for (std::size_t j = 0; j < c; ++j) a[j] += count * static_cast<double>(row[j]);
  }
  for (std::size_t j = 0; j < c; ++j) a[j] += static_cast<double>(pc_[j]);
  return acc;
}

std::vector<LanguageIdentifier::FeatureCount> LanguageIdentifier::sparse_counts(std::string_view text) const {
  // The states entered, then counted per distinct state: the same counts as
  // the dense pass without touching a per-state or per-feature array.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<std::uint32_t> visited(text.size());
  std::size_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    state = columns_.data()[column_of_[p[i]] + state];
    visited[i] = static_cast<std::uint32_t>(state);
  }
  std::sort(visited.begin(), visited.end());
  std::vector<FeatureCount> present;
  for (std::size_t i = 0; i < visited.size();) {
    std::size_t j = i;
    while (j < visited.size() && visited[j] == visited[i]) ++j;
    const auto it = std::lower_bound(out_states_.begin(), out_states_.end(), visited[i]);
    if (it != out_states_.end() && *it == visited[i]) {
      const std::size_t k = static_cast<std::size_t>(it - out_states_.begin());
      for (std::uint32_t e = out_offsets_[k]; e < out_offsets_[k + 1]; ++e)
        present.push_back({out_feats_[e], static_cast<std::uint32_t>(j - i)});
    }
    i = j;
  }
  // Features in ascending order, each once, so the scores add up in the
  // same order as over the dense vector.
  std::sort(present.begin(), present.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (out && present[out - 1].first == present[i].first)
      present[out - 1].second += present[i].second;
    else
      present[out++] = present[i];
  }
  present.resize(out);
  return present;
}

std::vector<double> LanguageIdentifier::normalise(std::vector<double> s) const {
  if (!norm_probs_) return s;
  const std::size_t c = s.size();
  std::vector<double> p(c);
  double top = -HUGE_VAL;
  bool nan = false;
  for (double v : s) {
    top = std::max(top, v);
    nan = nan || std::isnan(v);
  }
  for (std::size_t i = 0; i < c; ++i) {
    // The best class's term alone overflowing makes the sum infinite
    // whatever the other terms are: the probability is exactly 0.
    if (!nan && std::isinf(std::exp(top - s[i]))) {
      p[i] = 0.0;
      continue;
    }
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
  // Short texts visit few of the states: their counts are cheaper gathered
  // sparsely than over arrays of every state and feature.
  if (bytes.size() * 16 < states_) return normalise(classprobs(sparse_counts(bytes)));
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
