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
constexpr std::uint32_t kNoBase = 0xFFFFFFFFu;
// A record of the shipped size decompresses to a few MB; anything near this
// bound is not a model.
constexpr std::size_t kMaxDecompressed = std::size_t{512} << 20;

std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  void need(std::size_t n, const char* what) const {
    if (data_.size() - pos_ < n) throw ModelFormatError(std::string("model record is truncated in ") + what);
  }
  template <typename T>
  T get(const char* what) {
    need(sizeof(T), what);
    T v;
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

template <typename T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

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
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const std::size_t rem = data_chars % 4;
  if (rem == 1 || (data_chars + pad) % 4 != 0 || (rem == 0 && pad != 0) || (rem != 0 && pad != 4 - rem))
    throw ModelFormatError("base64 data has incorrect padding");
  return out;
}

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
  std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&s, [](bz_stream* p) { BZ2_bzDecompressEnd(p); });
  std::string out(std::max<std::size_t>(bytes.size() * 4, 1 << 16), '\0');
  std::size_t produced = 0;
  s.next_in = const_cast<char*>(bytes.data());
  s.avail_in = static_cast<unsigned>(bytes.size());
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kMaxDecompressed) throw ModelFormatError("bzip2 stream expands beyond any model size");
      out.resize(std::min(out.size() * 2, kMaxDecompressed));
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    s.next_out = out.data() + produced;
    s.avail_out = static_cast<unsigned>(room);
    const int rc = BZ2_bzDecompress(&s);
    produced += room - s.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) throw ModelFormatError("model data is not a valid bzip2 stream");
    if (s.avail_in == 0 && s.avail_out != 0) throw ModelFormatError("bzip2 stream is truncated");
  }
  if (s.avail_in != 0) throw ModelFormatError("data follows the bzip2 stream");
  out.resize(produced);
  return out;
}

std::string bzip2(std::string_view bytes, int block_size_100k) {
  unsigned int len = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 600);
  std::string out(len, '\0');
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(bytes.data()),
                                          static_cast<unsigned>(bytes.size()), block_size_100k, 0, 0);
  if (rc != BZ_OK) throw ModelFormatError("bzip2 compression failed");
  out.resize(len);
  return out;
}

ModelRecord read_record(std::string_view bytes) {
  Reader r(bytes);
  ModelRecord m;
  if (r.bytes(4, "the header") != "ZLID") throw ModelFormatError("model record has no ZLID header");
  if (const auto version = r.get<std::uint32_t>("the header"); version != 1)
    throw ModelFormatError("model record version " + std::to_string(version) + " is not supported");

  // 1 nb_ptc
  const auto length = r.get<std::uint32_t>("nb_ptc");
  const auto mode = r.get<std::uint8_t>("nb_ptc");
  if (mode == 0) {
    r.need(std::size_t{length} * 4, "nb_ptc");
    m.nb_ptc.resize(length);
    const auto raw = r.bytes(std::size_t{length} * 4, "nb_ptc");
    if (length) std::memcpy(m.nb_ptc.data(), raw.data(), raw.size());
  } else if (mode == 1) {
    const auto k = r.get<std::uint16_t>("nb_ptc");
    if (k == 0 || k > 256) throw ModelFormatError("nb_ptc code book size " + std::to_string(k) + " is out of range");
    std::vector<float> book(k);
    std::memcpy(book.data(), r.bytes(std::size_t{k} * 4, "nb_ptc").data(), std::size_t{k} * 4);
    const auto codes = r.bytes(length, "nb_ptc");
    m.nb_ptc.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<unsigned char>(codes[i]);
      if (c >= k) throw ModelFormatError("nb_ptc code " + std::to_string(c) + " is out of range");
      m.nb_ptc[i] = book[c];
    }
  } else if (mode == 2) {
    const auto k = r.get<std::uint16_t>("nb_ptc");
    if (k == 0 || k > 256) throw ModelFormatError("nb_ptc code book size " + std::to_string(k) + " is out of range");
    std::vector<float> book(k);
    std::memcpy(book.data(), r.bytes(std::size_t{k} * 4, "nb_ptc").data(), std::size_t{k} * 4);
    const auto cols = r.get<std::uint8_t>("nb_ptc");
    if (cols == 0 || length % cols != 0)
      throw ModelFormatError("nb_ptc length " + std::to_string(length) + " is not a multiple of its row width");
    const auto defaults = r.bytes(cols, "nb_ptc");
    std::vector<float> row(cols);
    for (std::size_t j = 0; j < cols; ++j) {
      const auto c = static_cast<unsigned char>(defaults[j]);
      if (c >= k) throw ModelFormatError("nb_ptc code " + std::to_string(c) + " is out of range");
      row[j] = book[c];
    }
    m.nb_ptc.resize(length);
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
  } else {
    throw ModelFormatError("nb_ptc storage mode " + std::to_string(mode) + " is unknown");
  }

  // 2 nb_pc
  const auto c = r.get<std::uint32_t>("nb_pc");
  r.need(std::size_t{c} * 4, "nb_pc");
  m.nb_pc.resize(c);
  const auto pc_bytes = r.bytes(std::size_t{c} * 4, "nb_pc");
  if (c) std::memcpy(m.nb_pc.data(), pc_bytes.data(), pc_bytes.size());
  if (c == 0) throw ModelFormatError("model has no classes");
  if (m.nb_ptc.size() % c != 0)
    throw ModelFormatError("nb_ptc length " + std::to_string(m.nb_ptc.size()) + " is not a multiple of the " +
                           std::to_string(c) + " classes");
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
  if (states == 0 || states > 65536)
    throw ModelFormatError("tk_nextmove state count " + std::to_string(states) + " is out of range");
  m.tk_nextmove.assign(std::size_t{states} * 256, 0);
  for (std::uint32_t s = 0; s < states; ++s) {
    const auto base = r.get<std::uint32_t>("tk_nextmove");
    std::uint16_t* row = m.tk_nextmove.data() + std::size_t{s} * 256;
    if (base != kNoBase) {
      if (base >= s) throw ModelFormatError("tk_nextmove row " + std::to_string(s) + " refers to a later row");
      std::memcpy(row, m.tk_nextmove.data() + std::size_t{base} * 256, 256 * 2);
    }
    const auto count = r.get<std::uint16_t>("tk_nextmove");
    r.need(std::size_t{count} * 3, "tk_nextmove");
    for (std::uint16_t i = 0; i < count; ++i) {
      const auto b = r.get<std::uint8_t>("tk_nextmove");
      const auto next = r.get<std::uint16_t>("tk_nextmove");
      if (next >= states)
        throw ModelFormatError("tk_nextmove names state " + std::to_string(next) + " of " + std::to_string(states));
      row[b] = next;
    }
  }

  // 5 tk_output
  const auto entries = r.get<std::uint32_t>("tk_output");
  if (entries > states) throw ModelFormatError("tk_output lists more states than the automaton has");
  std::int64_t last = -1;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const auto state = r.get<std::uint32_t>("tk_output");
    if (state >= states)
      throw ModelFormatError("tk_output names state " + std::to_string(state) + " of " + std::to_string(states));
    if (static_cast<std::int64_t>(state) <= last) throw ModelFormatError("tk_output states are not in order");
    last = state;
    const auto k = r.get<std::uint8_t>("tk_output");
    std::vector<std::uint32_t> feats(k);
    for (auto& x : feats) {
      x = r.get<std::uint32_t>("tk_output");
      if (x >= f) throw ModelFormatError("tk_output names feature " + std::to_string(x) + " of " + std::to_string(f));
    }
    m.tk_output.emplace(state, std::move(feats));
  }
  if (!r.at_end()) throw ModelFormatError(std::to_string(r.remaining()) + " bytes follow the model record");
  return m;
}

std::string write_record(const ModelRecord& m, const std::vector<std::int32_t>& row_base) {
  if (m.nb_ptc.size() > std::numeric_limits<std::uint32_t>::max() || m.tk_nextmove.size() % 256 != 0 ||
      m.tk_nextmove.size() / 256 > 65536)
    throw ModelFormatError("model tables do not fit the record format");
  std::string out = "ZLID";
  put<std::uint32_t>(out, 1);

  put<std::uint32_t>(out, static_cast<std::uint32_t>(m.nb_ptc.size()));
  std::vector<float> book;
  {
    std::unordered_map<std::uint32_t, int> seen;
    for (float v : m.nb_ptc)
      if (seen.emplace(float_bits(v), 0).second && seen.size() > 256) break;
    if (seen.size() <= 256) {
      for (auto& [bits, idx] : seen) {
        float v;
        std::memcpy(&v, &bits, 4);
        book.push_back(v);
      }
      std::sort(book.begin(), book.end(), [](float a, float b) { return float_bits(a) < float_bits(b); });
    }
  }
  if (!book.empty() || m.nb_ptc.empty()) {
    if (book.empty()) book.push_back(0.0f);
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
    if (cols > 0 && cols <= 255 && codes.size() % cols == 0) {
      std::vector<unsigned char> def(cols, 0);
      for (std::size_t j = 0; j < cols; ++j) {
        std::vector<std::size_t> hist(book.size(), 0);
        for (std::size_t i = j; i < codes.size(); i += cols) ++hist[codes[i]];
        def[j] = static_cast<unsigned char>(std::max_element(hist.begin(), hist.end()) - hist.begin());
      }
      sparse.push_back(static_cast<char>(cols));
      for (auto d : def) sparse.push_back(static_cast<char>(d));
      std::string idx, val;
      for (std::size_t f = 0; f < codes.size() / cols; ++f) {
        idx.clear();
        val.clear();
        for (std::size_t j = 0; j < cols; ++j)
          if (codes[f * cols + j] != def[j]) {
            idx.push_back(static_cast<char>(j));
            val.push_back(static_cast<char>(codes[f * cols + j]));
          }
        sparse.push_back(static_cast<char>(idx.size()));
        sparse += idx;
        sparse += val;
      }
    }
    if (!sparse.empty() && sparse.size() < codes.size()) {
      out[mode_at] = 2;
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
  static const std::uint16_t zeros[256] = {};
  for (std::size_t s = 0; s < states; ++s) {
    std::int32_t base = s < row_base.size() ? row_base[s] : -1;
    if (base >= static_cast<std::int32_t>(s)) base = -1;
    const std::uint16_t* ref = base < 0 ? zeros : m.tk_nextmove.data() + std::size_t(base) * 256;
    const std::uint16_t* row = m.tk_nextmove.data() + s * 256;
    put<std::uint32_t>(out, base < 0 ? kNoBase : static_cast<std::uint32_t>(base));
    std::uint16_t count = 0;
    for (int b = 0; b < 256; ++b) count += row[b] != ref[b];
    put<std::uint16_t>(out, count);
    for (int b = 0; b < 256; ++b)
      if (row[b] != ref[b]) {
        out.push_back(static_cast<char>(b));
        put<std::uint16_t>(out, row[b]);
      }
  }

  put<std::uint32_t>(out, static_cast<std::uint32_t>(m.tk_output.size()));
  for (const auto& [state, feats] : m.tk_output) {
    if (feats.size() > 255) throw ModelFormatError("a state completes too many features");
    put<std::uint32_t>(out, state);
    out.push_back(static_cast<char>(feats.size()));
    for (auto f : feats) put<std::uint32_t>(out, f);
  }
  return out;
}

ModelRecord decode_model_text(std::string_view text) { return read_record(bunzip2(decode_base64(text))); }

std::string encode_model_text(const ModelRecord& record, const std::vector<std::int32_t>& row_base,
                              int block_size_100k) {
  return "\n" + encode_base64(bzip2(write_record(record, row_base), block_size_100k)) + "\n";
}

}  // namespace zemo::langid
