/*
 * Converts a language model's tables to and from a compact binary record, and that record to and
 * from base64 text of its bzip2 compression. Reading runs through decode_base64, bunzip2 and
 * read_record; writing runs through write_record, bzip2 and encode_base64. The record has no
 * section offsets, so a single cursor must consume the fields in exactly the order they were
 * written. The automaton precedes the outputs because its failure links are needed to rebuild
 * outputs stored in derived form. The writer proves each derived form by decoding it again and
 * falls back to an explicit listing when the result differs. Malformed data is reported as
 * ModelFormatError.
 */
#include "langid/record.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

namespace zemo::langid {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks a row built from zeros. It cannot clash with a real base, since state numbers stay below
// 65536.
constexpr std::uint32_t kNoBase = 0xFFFFFFFFu;
// A record of the shipped size decompresses to a few MB; anything near this
// bound is not a model.
constexpr std::size_t kMaxDecompressed = std::size_t{512} << 20;

// Maps each byte to its 6-bit value, or to -1 when it is outside the alphabet; '=' is also -1 and
// has to be handled before the lookup.
std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

// A bounds-checked cursor over bytes it does not own. Views from bytes() point into the caller's
// data, which must outlive both them and the reader. The `what` argument only names the section in
// the error text.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  void need(std::size_t n, const char* what) const {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // n.
    if (data_.size() - pos_ < n) throw ModelFormatError(std::string("model record is truncated in ") + what);
  }
  template <typename T>
  T get(const char* what) {
    need(sizeof(T), what);
    T v;
    // Copied rather than cast because fields follow each other without padding and may be
    // unaligned.
    std::memcpy(&v, data_.data() + pos_, sizeof(T));  // little-endian hosts only
    pos_ += sizeof(T);
    return v;
  }
  std::string_view bytes(std::size_t n, const char* what) {
    need(n, what);
    auto v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The counterpart of Reader::get: host byte order, no padding. Call sites spell out T because it
// fixes the width of the field on disk.
template <typename T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

// Comparing bit patterns keeps 0.0 and -0.0 apart and lets a NaN equal itself, so weights survive
// the code book bit for bit.
std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}


// Row-delta form: row s is an earlier row (or zeros) with listed entries replaced.
void read_rows(Reader& r, std::uint32_t states, std::vector<std::uint16_t>& next) {
  // Reserving beyond the stored rows lets up to kNextmoveSpareStates rows be appended later
  // without moving the table.
  next.reserve((std::size_t{states} + kNextmoveSpareStates) * 256);
  next.assign(std::size_t{states} * 256, 0);
  for (std::uint32_t s = 0; s < states; ++s) {
    const auto base = r.get<std::uint32_t>("tk_nextmove");
    std::uint16_t* row = next.data() + std::size_t{s} * 256;
    if (base != kNoBase) {
      // Rows are completed in order, so only a smaller number names a finished row; a row may not
      // refer to itself either.
      if (base >= s) throw ModelFormatError("tk_nextmove row " + std::to_string(s) + " refers to a later row");
      std::memcpy(row, next.data() + std::size_t{base} * 256, 256 * 2);
    }
    const auto count = r.get<std::uint16_t>("tk_nextmove");
    // Each entry takes 3 bytes: the input byte, then a 16-bit target state. The target is
    // unaligned, hence the memcpy below.
    const auto entries = r.bytes(std::size_t{count} * 3, "tk_nextmove");
    for (std::size_t i = 0; i < count; ++i) {
      const auto b = static_cast<unsigned char>(entries[3 * i]);
      std::uint16_t nx;
      std::memcpy(&nx, entries.data() + 3 * i + 1, 2);
      // Keeping every target below the state count means that following a transition always lands
      // on a row inside the table.
      if (nx >= states)
        throw ModelFormatError("tk_nextmove names state " + std::to_string(nx) + " of " + std::to_string(states));
      row[b] = nx;
    }
  }
}

// Trie form: the automaton of a trie whose states are numbered breadth
// first with siblings in byte order, so each state's children are the next
// unused state numbers and every other entry follows the failure link.
// Returns the failure links.
std::vector<std::uint32_t> read_trie(Reader& r, std::uint32_t states, std::vector<std::uint16_t>& next) {
  // The start state can have 256 children, one more than a byte can count, so its count is 16 bits
  // wide and stored apart from the others. The subtraction below needs states to be at least 1,
  // which read_record checks.
  const auto root_children = r.get<std::uint16_t>("tk_nextmove");
  if (root_children > 256) throw ModelFormatError("tk_nextmove start state has more than 256 children");
  const auto counts = r.bytes(states - 1, "tk_nextmove");
  std::size_t total = root_children;
  for (char c : counts) total += static_cast<unsigned char>(c);
  // Every state but the start is the child of exactly one state, so the counts must add up to
  // states - 1. This also keeps the numbers handed out below inside the table.
  if (total != states - 1)
    throw ModelFormatError("tk_nextmove trie has " + std::to_string(total + 1) + " states, not " +
                           std::to_string(states));
  const auto bytes = r.bytes(total, "tk_nextmove");
  next.reserve((std::size_t{states} + kNextmoveSpareStates) * 256);
  next.resize(std::size_t{states} * 256);
  std::vector<std::uint32_t> fail(states, 0);
  std::uint32_t fresh = 1;  // next unused state number
  std::size_t at = 0;
  for (std::uint32_t s = 0; s < states; ++s) {
    // A correct total can still leave a gap. With 3 states, no start children and counts 2 and 0,
    // the sum is 2 as required, but state 1 is reached before anything has created it.
    if (s && s >= fresh) throw ModelFormatError("tk_nextmove trie state " + std::to_string(s) + " has no parent");
    std::uint16_t* row = next.data() + std::size_t{s} * 256;
    // A failure link always points to a lower number, so that row is already complete. Copying it
    // supplies the transitions for all bytes on which s has no child of its own.
    if (s)
      std::memcpy(row, next.data() + std::size_t{fail[s]} * 256, 256 * 2);
    else
      std::memset(row, 0, 256 * 2);
    const std::size_t n = s ? static_cast<unsigned char>(counts[s - 1]) : root_children;
    int last = -1;
    for (std::size_t i = 0; i < n; ++i, ++at) {
      const int b = static_cast<unsigned char>(bytes[at]);
      // Strictly rising bytes rule out duplicates, which would overwrite a child just created and
      // leave it unreachable.
      if (b <= last) throw ModelFormatError("tk_nextmove trie children are not in byte order");
      last = b;
      const std::uint32_t child = fresh++;  // < states: the counts add up
      // Must be read before the next line replaces row[b], which still holds the failure state's
      // transition. Example: the start state has children a=1 and b=2, and state 1 has a child on
      // b. Row 1 was copied from row 0, so row[b] is 2, and new state 3 gets failure link 2.
      fail[child] = s ? row[b] : 0;         // an earlier state: rows hold only numbers already given out
      row[b] = static_cast<std::uint16_t>(child);
    }
  }
  return fail;
}

// Explicit form: per listed state, its feature indices.
void read_outputs(Reader& r, std::uint32_t states, std::size_t f, OutputMap& out) {
  const auto entries = r.get<std::uint32_t>("tk_output");
  if (entries > states) throw ModelFormatError("tk_output lists more states than the automaton has");
  // Signed and wider than a state number, so that -1 sorts before state 0 and the first entry
  // needs no special case.
  std::int64_t last = -1;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const auto state = r.get<std::uint32_t>("tk_output");
    if (state >= states)
      throw ModelFormatError("tk_output names state " + std::to_string(state) + " of " + std::to_string(states));
    // Strict order excludes repeated states and makes the end of the map the right insertion hint.
    if (static_cast<std::int64_t>(state) <= last) throw ModelFormatError("tk_output states are not in order");
    last = state;
    const auto k = r.get<std::uint8_t>("tk_output");
    std::vector<std::uint32_t> feats(k);
    for (auto& x : feats) {
      x = r.get<std::uint32_t>("tk_output");
      if (x >= f) throw ModelFormatError("tk_output names feature " + std::to_string(x) + " of " + std::to_string(f));
    }
    out.emplace_hint(out.end(), state, std::move(feats));
  }
}

// Derived form: a bit per state says whether it completes a feature of its
// own (numbered 0, 1, ... in state order); a state's list is its own feature
// followed by its failure state's list. Only non-empty lists are entries.
FlatOutputs derive_flat(Reader& r, const std::vector<std::uint32_t>& fail, std::size_t f) {
  const std::size_t states = fail.size();
  const auto bits = r.bytes((states + 7) / 8, "tk_output");
  std::vector<std::uint32_t> begin(states, 0), len(states, 0);
  FlatOutputs out;
  out.feats.reserve(states * 4);
  std::uint32_t own = 0;
  for (std::size_t s = 0; s < states; ++s) {
    const bool has = (static_cast<unsigned char>(bits[s / 8]) >> (s % 8)) & 1;
    // The start state has no failure list to extend. Rejecting a feature here leaves its list
    // empty, so it always takes the continue below.
    if (has && s == 0) throw ModelFormatError("tk_output gives the start state a feature");
    // The failure state has a lower number, so its length and position are final by now.
    const std::uint32_t tail = s ? len[fail[s]] : 0;
    const std::size_t n = tail + (has ? 1 : 0);
    if (n == 0) continue;
    // The same limit as the explicit form, where a list's length is a single byte.
    if (n > 255) throw ModelFormatError("a state completes too many features");
    if (has && own >= f)
      throw ModelFormatError("tk_output names feature " + std::to_string(own) + " of " + std::to_string(f));
    begin[s] = static_cast<std::uint32_t>(out.feats.size());
    len[s] = static_cast<std::uint32_t>(n);
    out.states.push_back(static_cast<std::uint32_t>(s));
    out.offsets.push_back(begin[s]);
    // Own feature first, then the failure state's list. If states 1 and 2 own features 0 and 1,
    // and state 3 owns one and fails to state 2, then state 3 gets feature 2 followed by 1.
    if (has) out.feats.push_back(own++);
    const std::uint32_t from = begin[fail[s]];
    // Copies by index because feats may reallocate as it grows; iterators into it would not
    // survive that.
    for (std::uint32_t i = 0; i < tail; ++i) out.feats.push_back(out.feats[from + i]);
  }
  // A closing offset, so that list i runs from offsets[i] to offsets[i + 1] for the last entry
  // too.
  out.offsets.push_back(static_cast<std::uint32_t>(out.feats.size()));
  return out;
}

// Expands the flat lists into one vector per state. States arrive in rising order, which suits the
// end hint.
OutputMap to_map(const FlatOutputs& flat) {
  OutputMap out;
  for (std::size_t i = 0; i < flat.states.size(); ++i)
    out.emplace_hint(out.end(), flat.states[i],
                     std::vector<std::uint32_t>(flat.feats.begin() + flat.offsets[i],
                                                flat.feats.begin() + flat.offsets[i + 1]));
  return out;
}

// Empty lists are left out, as in derive_flat, so both storage forms give flat outputs that hold
// only states with features.
FlatOutputs to_flat(const OutputMap& map) {
  FlatOutputs out;
  for (const auto& [state, feats] : map) {
    if (feats.empty()) continue;
    out.states.push_back(state);
    out.offsets.push_back(static_cast<std::uint32_t>(out.feats.size()));
    out.feats.insert(out.feats.end(), feats.begin(), feats.end());
  }
  out.offsets.push_back(static_cast<std::uint32_t>(out.feats.size()));
  return out;
}

void derive_outputs(Reader& r, const std::vector<std::uint32_t>& fail, std::size_t f, OutputMap& out) {
  out = to_map(derive_flat(r, fail, f));
}

// The trie form of a table, or "" when the table is not the automaton of a
// breadth-first numbered trie. Fills `fail` when it is.
std::string trie_form(const std::vector<std::uint16_t>& next, std::vector<std::uint32_t>& fail) {
  // Scans the table in reading order and takes the first mention of the next unused number as a
  // new child. A lower number is an ordinary transition, and a higher one means the states are not
  // numbered breadth first.
  const std::size_t states = next.size() / 256;
  if (states == 0) return {};
  std::string counts, bytes;
  std::uint16_t root = 0;
  std::size_t fresh = 1;
  for (std::size_t s = 0; s < states; ++s) {
    if (s && s >= fresh) return {};
    std::size_t n = 0;
    for (int b = 0; b < 256; ++b) {
      const std::size_t v = next[s * 256 + b];
      if (v < fresh) continue;
      if (v != fresh) return {};
      ++fresh;
      ++n;
      bytes.push_back(static_cast<char>(b));
    }
    if (!s)
      root = static_cast<std::uint16_t>(n);
    else if (n > 255)
      return {};
    else
      counts.push_back(static_cast<char>(n));
  }
  // The loop has already rejected states without a parent. What remains is a count above the table
  // size, when some row names a state that has no row.
  if (fresh != states) return {};
  std::string enc;
  put<std::uint16_t>(enc, root);
  enc += counts;
  enc += bytes;
  // The scan checked only the numbering. Rebuilding the table also tests every other entry, which
  // must follow the failure links for the short form to be lossless.
  std::vector<std::uint16_t> back;
  try {
    Reader r(enc);
    fail = read_trie(r, static_cast<std::uint32_t>(states), back);
  } catch (const ModelFormatError&) {
    return {};
  }
  if (back != next) {
    // Empty links tell derived_form that no trie is in use, so the outputs are then written
    // explicitly as well.
    fail.clear();
    return {};
  }
  return enc;
}

// The derived form of an output map over the trie with failure links
// `fail`, or "" when the map is not of that shape.
std::string derived_form(const OutputMap& out, const std::vector<std::uint32_t>& fail, std::size_t f) {
  if (fail.empty()) return {};
  const std::size_t states = fail.size();
  // With at least one state this holds at least one byte, even if no bit is set, so a valid result
  // is never mistaken for "".
  std::string bits((states + 7) / 8, '\0');
  std::vector<std::size_t> len(states, 0);
  std::uint32_t own = 0;
  for (std::size_t s = 1; s < states; ++s) {
    const auto it = out.find(static_cast<std::uint32_t>(s));
    const std::size_t n = it == out.end() ? 0 : it->second.size();
    // A state seems to own a feature if its list is one longer than its failure state's and starts
    // with the next unused number. n is at least 1 here, so the iterator is valid and element 0
    // exists. The rest of the list is not looked at; the round trip below settles that.
    if (n == len[fail[s]] + 1 && it->second[0] == own) {
      bits[s / 8] = static_cast<char>(bits[s / 8] | (1 << (s % 8)));
      ++own;
    }
    len[s] = n;
  }
  OutputMap back;
  try {
    Reader r(bits);
    derive_outputs(r, fail, f, back);
  } catch (const ModelFormatError&) {
    return {};
  }
  // Full comparison catches lists in another order, as well as states stored with empty lists,
  // which the derived form cannot express.
  return back == out ? bits : std::string();
}

}  // namespace

// Collects 6 bits per character and emits a byte whenever 8 are available. Line breaks are
// skipped, so wrapped text decodes like a single line.
std::string decode_base64(std::string_view text) {
  static const auto table = make_decode_table();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t data_chars = 0, pad = 0;
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '=') {
      ++pad;
      continue;
    }
    const int v = table[u];
    if (v < 0) continue;  // line breaks and anything else outside the alphabet
    if (pad) throw ModelFormatError("base64 data continues after padding");
    ++data_chars;
    // Old bits simply shift out at the top. At most 6 bits are pending before each character, so
    // nothing still needed is lost.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const std::size_t rem = data_chars % 4;
  // Data and padding must fill whole groups of four. A remainder of 2 needs two '=' and 3 needs
  // one; a remainder of 1 carries only 6 bits and cannot form a byte. Six data characters thus
  // require "==" and yield four bytes.
  if (rem == 1 || (data_chars + pad) % 4 != 0 || (rem == 0 && pad != 0) || (rem != 0 && pad != 4 - rem))
    throw ModelFormatError("base64 data has incorrect padding");
  return out;
}

// Wraps after `line` characters, or not at all when it is 0. The break is emitted just before the
// next character, so the result never ends in a newline.
std::string encode_base64(std::string_view bytes, std::size_t line) {
  std::string out;
  out.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 + 8);
  std::size_t col = 0;
  auto emit = [&](char c) {
    if (line && col == line) {
      out.push_back('\n');
      col = 0;
    }
    out.push_back(c);
    ++col;
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    emit(kAlphabet[(v >> 18) & 63]);
    emit(kAlphabet[(v >> 12) & 63]);
    emit(kAlphabet[(v >> 6) & 63]);
    emit(kAlphabet[v & 63]);
  }
  // One leftover byte becomes two characters and "==", two become three characters and "=". The
  // missing low bits are zero.
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    emit(kAlphabet[(v >> 18) & 63]);
    emit(kAlphabet[(v >> 12) & 63]);
    emit(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    emit('=');
  }
  return out;
}

std::string bunzip2(std::string_view bytes) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw ModelFormatError("cannot start bzip2 decompression");
  // Created only after initialisation succeeded, so the decompressor is released on the normal
  // return and on every throw below.
  std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&s, [](bz_stream* p) { BZ2_bzDecompressEnd(p); });
  std::string out(std::max<std::size_t>(bytes.size() * 4, 1 << 16), '\0');
  std::size_t produced = 0;
  s.next_in = const_cast<char*>(bytes.data());
  s.avail_in = static_cast<unsigned>(bytes.size());
  for (;;) {
    // The output size is not known beforehand, so the buffer doubles whenever it fills, up to
    // kMaxDecompressed. A buffer that is full at the limit before the stream has ended is an
    // error.
    if (produced == out.size()) {
      if (out.size() >= kMaxDecompressed) throw ModelFormatError("bzip2 stream expands beyond any model size");
      out.resize(std::min(out.size() * 2, kMaxDecompressed));
    }
    // bzlib counts free space in an unsigned int, so one call is offered at most 1 GiB.
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    s.next_out = out.data() + produced;
    s.avail_out = static_cast<unsigned>(room);
    const int rc = BZ2_bzDecompress(&s);
    produced += room - s.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) throw ModelFormatError("model data is not a valid bzip2 stream");
    // Running out of input while output space remains means the decompressor wants bytes that do
    // not exist. Without this test the loop would not end. With a full buffer, it just needs
    // another round.
    if (s.avail_in == 0 && s.avail_out != 0) throw ModelFormatError("bzip2 stream is truncated");
  }
  if (s.avail_in != 0) throw ModelFormatError("data follows the bzip2 stream");
  out.resize(produced);
  return out;
}

// The weight code book of the coded nb_ptc forms: 1 to 256 floats.
std::vector<float> read_code_book(Reader& r) {
  const auto k = r.get<std::uint16_t>("nb_ptc");
  // A code is one byte, so at most 256 weights can be addressed. Smaller books leave some byte
  // values without a weight, which is why users of the book still test each code.
  if (k == 0 || k > 256) throw ModelFormatError("nb_ptc code book size " + std::to_string(k) + " is out of range");
  std::vector<float> book(k);
  std::memcpy(book.data(), r.bytes(std::size_t{k} * 4, "nb_ptc").data(), std::size_t{k} * 4);
  return book;
}

// The per-class default weights of the sparse nb_ptc forms; its size is the
// row width, which must divide `length`.
std::vector<float> read_default_row(Reader& r, const std::vector<float>& book, std::uint32_t length) {
  const auto cols = r.get<std::uint8_t>("nb_ptc");
  // The zero test must come first, because it also guards the modulus.
  if (cols == 0 || length % cols != 0)
    throw ModelFormatError("nb_ptc length " + std::to_string(length) + " is not a multiple of its row width");
  const auto defaults = r.bytes(cols, "nb_ptc");
  std::vector<float> row(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    const auto c = static_cast<unsigned char>(defaults[j]);
    if (c >= book.size()) throw ModelFormatError("nb_ptc code " + std::to_string(c) + " is out of range");
    row[j] = book[c];
  }
  return row;
}

std::string bzip2(std::string_view bytes, int block_size_100k) {
  // The bound given by bzlib for incompressible input: one percent more plus 600 bytes. On return
  // len holds the size actually used.
  unsigned int len = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 600);
  std::string out(len, '\0');
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(bytes.data()),
                                          static_cast<unsigned>(bytes.size()), block_size_100k, 0, 0);
  if (rc != BZ_OK) throw ModelFormatError("bzip2 compression failed");
  out.resize(len);
  return out;
}

// Parses a whole record. If `flat` is given, the outputs go there and tk_output in the result
// stays empty; otherwise they go into the map.
ModelRecord read_record(std::string_view bytes, FlatOutputs* flat) {
  Reader r(bytes);
  ModelRecord m;
  if (r.bytes(4, "the header") != "ZLID") throw ModelFormatError("model record has no ZLID header");
  const auto version = r.get<std::uint32_t>("the header");
  if (version != 1 && version != 2)
    throw ModelFormatError("model record version " + std::to_string(version) + " is not supported");

  // 1 nb_ptc
  const auto length = r.get<std::uint32_t>("nb_ptc");
  const auto mode = r.get<std::uint8_t>("nb_ptc");
  if (mode == 0) {
    // Checked before the resize, so a length larger than the data throws instead of first
    // allocating up to 16 GiB.
    r.need(std::size_t{length} * 4, "nb_ptc");
    m.nb_ptc.resize(length);
    const auto raw = r.bytes(std::size_t{length} * 4, "nb_ptc");
    if (length) std::memcpy(m.nb_ptc.data(), raw.data(), raw.size());
  } else if (mode == 1) {
    const std::vector<float> book = read_code_book(r);
    const std::size_t k = book.size();
    const auto codes = r.bytes(length, "nb_ptc");
    m.nb_ptc.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<unsigned char>(codes[i]);
      if (c >= k) throw ModelFormatError("nb_ptc code " + std::to_string(c) + " is out of range");
      m.nb_ptc[i] = book[c];
    }
  } else if (mode == 2) {
    const std::vector<float> book = read_code_book(r);
    const std::size_t k = book.size();
    const std::vector<float> row = read_default_row(r, book, length);
    const std::size_t cols = row.size();
    m.nb_ptc.resize(length);
    // Every row starts as the default row, and only the listed classes are overwritten.
    for (std::size_t f = 0; f < length / cols; ++f) {
      float* out = m.nb_ptc.data() + f * cols;
      std::memcpy(out, row.data(), cols * sizeof(float));
      const auto n = r.get<std::uint8_t>("nb_ptc");
      const auto idx = r.bytes(n, "nb_ptc");
      const auto codes = r.bytes(n, "nb_ptc");
      for (std::size_t i = 0; i < n; ++i) {
        const auto j = static_cast<unsigned char>(idx[i]);
        const auto c = static_cast<unsigned char>(codes[i]);
        if (j >= cols) throw ModelFormatError("nb_ptc class index " + std::to_string(j) + " is out of range");
        if (c >= k) throw ModelFormatError("nb_ptc code " + std::to_string(c) + " is out of range");
        out[j] = book[c];
      }
    }
  } else if (mode == 3) {
    const std::vector<float> book = read_code_book(r);
    const std::size_t k = book.size();
    const std::vector<float> row = read_default_row(r, book, length);
    const std::size_t cols = row.size();
    const std::size_t rows = length / cols;
    // The same sparse rows as the previous mode, but with all counts first, then all indices, then
    // all codes. With 3 classes, a row whose count is 1, index 2 and code 4 keeps its first two
    // defaults and takes book[4] as the third.
    const auto counts = r.bytes(rows, "nb_ptc");
    std::size_t total = 0;
    for (char n : counts) total += static_cast<unsigned char>(n);
    const auto idx = r.bytes(total, "nb_ptc");
    const auto codes = r.bytes(total, "nb_ptc");
    m.nb_ptc.reserve(length);  // each value written once
    std::size_t at = 0;
    for (std::size_t f = 0; f < rows; ++f) {
      m.nb_ptc.insert(m.nb_ptc.end(), row.begin(), row.end());
      float* out = m.nb_ptc.data() + f * cols;
      // `at` runs on from row to row through both streams. It stays in range because total is the
      // sum of these same counts.
      const std::size_t end = at + static_cast<unsigned char>(counts[f]);
      for (; at < end; ++at) {
        const auto j = static_cast<unsigned char>(idx[at]);
        const auto c = static_cast<unsigned char>(codes[at]);
        if (j >= cols) throw ModelFormatError("nb_ptc class index " + std::to_string(j) + " is out of range");
        if (c >= k) throw ModelFormatError("nb_ptc code " + std::to_string(c) + " is out of range");
        out[j] = book[c];
      }
    }
  } else {
    throw ModelFormatError("nb_ptc storage mode " + std::to_string(mode) + " is unknown");
  }

  // 2 nb_pc
  const auto c = r.get<std::uint32_t>("nb_pc");
  r.need(std::size_t{c} * 4, "nb_pc");
  m.nb_pc.resize(c);
  const auto pc_bytes = r.bytes(std::size_t{c} * 4, "nb_pc");
  if (c) std::memcpy(m.nb_pc.data(), pc_bytes.data(), pc_bytes.size());
  // Must precede the modulus and the division by c below.
  if (c == 0) throw ModelFormatError("model has no classes");
  if (m.nb_ptc.size() % c != 0)
    throw ModelFormatError("nb_ptc length " + std::to_string(m.nb_ptc.size()) + " is not a multiple of the " +
                           std::to_string(c) + " classes");
  // The number of features: the weights form one row per feature and one column per class. Output
  // lists are checked against it.
  const std::size_t f = m.nb_ptc.size() / c;

  // 3 nb_classes
  const auto n = r.get<std::uint32_t>("nb_classes");
  if (n != c)
    throw ModelFormatError("model names " + std::to_string(n) + " classes but has " + std::to_string(c) + " priors");
  m.nb_classes.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto len = r.get<std::uint8_t>("nb_classes");
    m.nb_classes.emplace_back(r.bytes(len, "nb_classes"));
  }

  // 4 tk_nextmove
  const auto states = r.get<std::uint32_t>("tk_nextmove");
  // Transitions are 16 bits wide, so 65536 states is the most they can name. Excluding 0
  // guarantees the start state that read_trie relies on.
  if (states == 0 || states > 65536)
    throw ModelFormatError("tk_nextmove state count " + std::to_string(states) + " is out of range");
  // Version 1 has no form bytes and stores both automaton and outputs explicitly.
  const std::uint8_t next_form = version == 1 ? 0 : r.get<std::uint8_t>("tk_nextmove");
  std::vector<std::uint32_t> fail;
  if (next_form == 0) {
    read_rows(r, states, m.tk_nextmove);
  } else if (next_form == 1) {
    fail = read_trie(r, states, m.tk_nextmove);
  } else {
    throw ModelFormatError("tk_nextmove storage form " + std::to_string(next_form) + " is unknown");
  }

  // 5 tk_output
  const std::uint8_t out_form = version == 1 ? 0 : r.get<std::uint8_t>("tk_output");
  if (out_form == 0) {
    read_outputs(r, states, f, m.tk_output);
    if (flat) {
      *flat = to_flat(m.tk_output);
      m.tk_output.clear();
    }
  } else if (out_form == 1) {
    // read_trie returns one link per state, so empty links mean that the table was stored as rows.
    if (fail.empty()) throw ModelFormatError("tk_output is derived but tk_nextmove is not a trie");
    if (flat)
      *flat = derive_flat(r, fail, f);
    else
      derive_outputs(r, fail, f, m.tk_output);
  } else {
    throw ModelFormatError("tk_output storage form " + std::to_string(out_form) + " is unknown");
  }
  if (!r.at_end()) throw ModelFormatError(std::to_string(r.remaining()) + " bytes follow the model record");
  return m;
}

// Writes version 2, choosing the smaller weight form and the trie and derived forms where they
// reproduce the tables. row_base suggests an earlier, similar row per state and matters only for
// the row form; a poor suggestion costs space but does not change the decoded table.
std::string write_record(const ModelRecord& m, const std::vector<std::int32_t>& row_base) {
  if (m.nb_ptc.size() > std::numeric_limits<std::uint32_t>::max() || m.tk_nextmove.size() % 256 != 0 ||
      m.tk_nextmove.size() / 256 > 65536)
    throw ModelFormatError("model tables do not fit the record format");
  std::string out = "ZLID";
  put<std::uint32_t>(out, 2);

  put<std::uint32_t>(out, static_cast<std::uint32_t>(m.nb_ptc.size()));
  std::vector<float> book;
  {
    std::unordered_map<std::uint32_t, int> seen;
    // Collects distinct bit patterns and gives up at the 257th, since a code book cannot hold
    // more.
    for (float v : m.nb_ptc)
      if (seen.emplace(float_bits(v), 0).second && seen.size() > 256) break;
    if (seen.size() <= 256) {
      for (auto& [bits, idx] : seen) {
        float v;
        std::memcpy(&v, &bits, 4);
        book.push_back(v);
      }
      // Hash map order is unspecified; sorting by bits makes the same model give the same bytes.
      std::sort(book.begin(), book.end(), [](float a, float b) { return float_bits(a) < float_bits(b); });
    }
  }
  // An empty book here means too many distinct weights, unless the table itself is empty. An empty
  // table still gets a one-entry book, because the reader rejects a size of 0.
  if (!book.empty() || m.nb_ptc.empty()) {
    if (book.empty()) book.push_back(0.0f);
    // Remembered so that the mode byte can be changed once both encodings have been measured.
    const std::size_t mode_at = out.size();
    out.push_back(1);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(book.size()));
    std::unordered_map<std::uint32_t, unsigned char> index;
    for (std::size_t i = 0; i < book.size(); ++i) {
      put<float>(out, book[i]);
      index[float_bits(book[i])] = static_cast<unsigned char>(i);
    }
    std::vector<unsigned char> codes(m.nb_ptc.size());
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = index[float_bits(m.nb_ptc[i])];
    // Sparse rows against each class's most common value, when the row
    // width (the class count) is known and that is smaller.
    const std::size_t cols = m.nb_pc.size();
    std::string sparse;
    // The row width is stored in one byte, which also lets each class index and each row's count
    // fit in one.
    if (cols > 0 && cols <= 255 && codes.size() % cols == 0) {
      std::vector<unsigned char> def(cols, 0);
      for (std::size_t j = 0; j < cols; ++j) {
        std::vector<std::size_t> hist(book.size(), 0);
        for (std::size_t i = j; i < codes.size(); i += cols) ++hist[codes[i]];
        // On a tie max_element takes the first, so the lowest code wins and the choice is
        // repeatable.
        def[j] = static_cast<unsigned char>(std::max_element(hist.begin(), hist.end()) - hist.begin());
      }
      sparse.push_back(static_cast<char>(cols));
      for (auto d : def) sparse.push_back(static_cast<char>(d));
      // All counts, then all class indices, then all codes: each stream
      // compresses better on its own.
      std::string idx, val;
      for (std::size_t f = 0; f < codes.size() / cols; ++f) {
        std::size_t n = 0;
        for (std::size_t j = 0; j < cols; ++j)
          if (codes[f * cols + j] != def[j]) {
            idx.push_back(static_cast<char>(j));
            val.push_back(static_cast<char>(codes[f * cols + j]));
            ++n;
          }
        sparse.push_back(static_cast<char>(n));
      }
      sparse += idx;
      sparse += val;
    }
    // Dense codes cost one byte per weight; sparse ones cost one per row and two per exception,
    // plus the defaults. For 100 rows of 3 classes with 40 exceptions that is 1 + 3 + 100 + 80 =
    // 184 bytes against 300, so mode 3 is used.
    if (!sparse.empty() && sparse.size() < codes.size()) {
      out[mode_at] = 3;
      out += sparse;
    } else {
      out.append(reinterpret_cast<const char*>(codes.data()), codes.size());
    }
  } else {
    out.push_back(0);
    for (float v : m.nb_ptc) put<float>(out, v);
  }

  put<std::uint32_t>(out, static_cast<std::uint32_t>(m.nb_pc.size()));
  for (float v : m.nb_pc) put<float>(out, v);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(m.nb_classes.size()));
  for (const auto& code : m.nb_classes) {
    if (code.size() > 255) throw ModelFormatError("class code is too long");
    out.push_back(static_cast<char>(code.size()));
    out += code;
  }

  const std::size_t states = m.tk_nextmove.size() / 256;
  put<std::uint32_t>(out, static_cast<std::uint32_t>(states));
  std::vector<std::uint32_t> fail;
  // Also fills `fail`, which the choice of output form further down depends on.
  if (const std::string trie = trie_form(m.tk_nextmove, fail); !trie.empty()) {
    out.push_back(1);
    out += trie;
  } else {
    out.push_back(0);
    static const std::uint16_t zeros[256] = {};
    for (std::size_t s = 0; s < states; ++s) {
      std::int32_t base = s < row_base.size() ? row_base[s] : -1;
      // The reader accepts only earlier rows as a base, so any other suggestion falls back to the
      // zero row.
      if (base >= static_cast<std::int32_t>(s)) base = -1;
      const std::uint16_t* ref = base < 0 ? zeros : m.tk_nextmove.data() + std::size_t(base) * 256;
      const std::uint16_t* row = m.tk_nextmove.data() + s * 256;
      put<std::uint32_t>(out, base < 0 ? kNoBase : static_cast<std::uint32_t>(base));
      // All 256 entries can differ, which would not fit in a byte.
      std::uint16_t count = 0;
      for (int b = 0; b < 256; ++b) count += row[b] != ref[b];
      put<std::uint16_t>(out, count);
      for (int b = 0; b < 256; ++b)
        if (row[b] != ref[b]) {
          out.push_back(static_cast<char>(b));
          put<std::uint16_t>(out, row[b]);
        }
    }
  }

  // With no trie, `fail` is empty and this yields "", so derived outputs are never paired with a
  // row-form table, a mix that read_record rejects. The conditional avoids dividing by zero when
  // there are no classes.
  if (const std::string derived = derived_form(m.tk_output, fail, m.nb_pc.empty() ? 0 : m.nb_ptc.size() / m.nb_pc.size());
      !derived.empty()) {
    out.push_back(1);
    out += derived;
    return out;
  }
  out.push_back(0);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(m.tk_output.size()));
  // read_outputs demands rising state numbers, so this relies on the map iterating in that order.
  for (const auto& [state, feats] : m.tk_output) {
    if (feats.size() > 255) throw ModelFormatError("a state completes too many features");
    put<std::uint32_t>(out, state);
    out.push_back(static_cast<char>(feats.size()));
    for (auto f : feats) put<std::uint32_t>(out, f);
  }
  return out;
}

// The intermediate strings are temporaries that live until read_record returns, so its reader
// never looks at freed bytes.
ModelRecord decode_model_text(std::string_view text, FlatOutputs* flat) {
  return read_record(bunzip2(decode_base64(text)), flat);
}

std::string encode_model_text(const ModelRecord& record, const std::vector<std::int32_t>& row_base,
                              int block_size_100k) {
  // The newlines around the text are harmless on the way back, since decode_base64 skips them.
  std::string out = "\n";
  out += encode_base64(bzip2(write_record(record, row_base), block_size_100k));
  out += '\n';
  return out;
}

}  // namespace zemo::langid
