/*
 * Builds small random Transformer models in memory and turns them into model directories that a
 * runtime can load. make_tiny_model checks the options, draws float weights from one seeded
 * generator and rounds them to what the chosen storage type can hold. tiny_model_bin then
 * quantises those weights, gives them the names and attributes of the requested binary version and
 * returns a ModelBin. serialize flattens a ModelBin into bytes, and write_tiny_model puts the
 * result on disk with the vocabularies. Current tensor names are the keys everywhere until
 * tiny_model_bin translates them for storage.
 */
#include "tools/nmt/model_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zemo::nmt::writer {

namespace stdfs = std::filesystem;

namespace {

// Works on the bit pattern alone, so the result does not depend on the floating-point rounding
// mode. Each range of magnitudes takes its own path, and the sign is split off first and put back
// at the end.
std::uint16_t float_to_half(float f) {
  // Round to nearest even; handles subnormals, infinities and NaN.
  std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7fffffffu;
  // A NaN keeps its sign but loses its payload: only the top mantissa bit is set, which keeps it
  // distinct from infinity.
  if (x >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (x > 0x7f800000u ? 0x200u : 0));
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536. The tie goes to the
  // even side, so from here up everything becomes infinity.
  if (x >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflow
  if (x < 0x38800000u) {                                                    // subnormal or zero
    // 0x33000000 is 2^-25, half of the smallest subnormal. Anything below it rounds to signed
    // zero, and the cut also keeps rshift at 24 or less.
    if (x < 0x33000000u) return static_cast<std::uint16_t>(sign);
    // value = mant · 2^(e−150); the half subnormal unit is 2^−24.
    const int e = static_cast<int>(x >> 23);
    const std::uint32_t mant = (x & 0x7fffffu) | 0x800000u;
    const int rshift = 126 - e;  // bits dropped from the 24-bit mantissa (14..24)
    // For 2^-24, e is 103, so rshift is 23 and q is 1 with no remainder. Rounding up may carry q
    // to 0x400, which is already the encoding of the smallest normal half, so the carry needs no
    // special case.
    std::uint32_t q = mant >> rshift;
    const std::uint32_t rem = mant & ((1u << rshift) - 1);
    const std::uint32_t half = 1u << (rshift - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    return static_cast<std::uint16_t>(sign | q);
  }
  // Subtracting 112 << 23 changes the exponent bias from 127 to 15, and the shift drops 13
  // mantissa bits. For 1.0f, 0x3f800000 becomes 0x07800000 and then 0x3c00. A carry out of the
  // mantissa in the rounding below moves into the exponent, which is the right next value.
  std::uint32_t h = ((x - 0x38000000u) >> 13);
  const std::uint32_t rem = x & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

// Exact inverse for every finite half, since a float can represent them all. make_tiny_model
// chains it after float_to_half to learn what a stored weight will read back as.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t e = (h >> 10) & 0x1f, m = h & 0x3ff;
  // Zero and subnormals have no implicit leading bit, so the value is simply m · 2^-24. Negating
  // the float, not the integer, preserves negative zero.
  if (e == 0) {
    const float v = std::ldexp(static_cast<float>(m), -24);
    return sign ? -v : v;
  }
  if (e == 31) return std::bit_cast<float>(sign | 0x7f800000u | (m << 13));
  // 112 is the difference between the biases, 127 - 15. For 0x3c00, e is 15, so the float exponent
  // field becomes 127 and the value is 1.0.
  return std::bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
}

// Copies the elements in their in-memory layout. The empty check keeps memcpy from being handed a
// null pointer, which an empty vector's data() may return.
template <typename T>
std::vector<std::uint8_t> raw(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

void put_u8(std::vector<std::uint8_t>& o, std::uint8_t v) { o.push_back(v); }
// Shifting out the bytes one by one, low byte first, makes the header fields little-endian on any
// host. put_u32 does the same.
void put_u16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The 16-bit length counts the terminating zero, so the longest string is 65534 characters.
// "pre_norm" is written as the length 9, its eight characters and a zero byte. The error quotes
// only the first 40 characters to stay readable.
void put_str(std::vector<std::uint8_t>& o, const std::string& s) {
  if (s.size() + 1 > 0xffff) throw std::runtime_error("string too long for model.bin: " + s.substr(0, 40));
  put_u16(o, static_cast<std::uint16_t>(s.size() + 1));
  o.insert(o.end(), s.begin(), s.end());
  o.push_back(0);
}

}  // namespace

// None of the factories compares the shape with the number of values, so the caller must pass a
// shape whose product equals v.size().
Tensor Tensor::f32(std::vector<std::uint32_t> shape, const std::vector<float>& v) {
  return {DType::f32, std::move(shape), raw(v)};
}
Tensor Tensor::f16(std::vector<std::uint32_t> shape, const std::vector<float>& v) {
  std::vector<std::uint16_t> h(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) h[i] = float_to_half(v[i]);
  return {DType::f16, std::move(shape), raw(h)};
}
Tensor Tensor::i8(std::vector<std::uint32_t> shape, const std::vector<std::int8_t>& v) {
  return {DType::i8, std::move(shape), raw(v)};
}
Tensor Tensor::i16(std::vector<std::uint32_t> shape, const std::vector<std::int16_t>& v) {
  return {DType::i16, std::move(shape), raw(v)};
}
// A scalar has an empty shape, so serialize writes rank 0 and no dimensions, followed by one
// element. Values outside the int8 range are narrowed by the cast without an error.
Tensor Tensor::scalar_i8(int v) { return {DType::i8, {}, raw(std::vector<std::int8_t>{static_cast<std::int8_t>(v)})}; }
Tensor Tensor::scalar_i16(int v) {
  return {DType::i16, {}, raw(std::vector<std::int16_t>{static_cast<std::int16_t>(v)})};
}
Tensor Tensor::scalar_f32(float v) { return {DType::f32, {}, raw(std::vector<float>{v})}; }
// The characters are stored without a terminator; the single dimension carries the length, so
// "</s>" has shape {4}.
Tensor Tensor::string(const std::string& s) {
  return {DType::i8, {static_cast<std::uint32_t>(s.size())}, std::vector<std::uint8_t>(s.begin(), s.end())};
}

// Field order is the format: any change in the sequence of writes here yields a file that readers
// of that version cannot parse. The maps iterate in key order, so equal input gives equal bytes.
std::vector<std::uint8_t> serialize(const ModelBin& m) {
  if (m.binary_version < 1 || m.binary_version > 6) throw std::runtime_error("binary version must be 1 to 6");
  std::vector<std::uint8_t> o;
  put_u32(o, m.binary_version);
  // Version 1 has no spec header; the variable count follows the version number directly.
  if (m.binary_version >= 2) {
    put_str(o, m.spec_name);
    put_u32(o, m.spec_revision);
  }
  put_u32(o, static_cast<std::uint32_t>(m.variables.size()));
  for (const auto& [name, t] : m.variables) {
    put_str(o, name);
    put_u8(o, static_cast<std::uint8_t>(t.shape.size()));
    for (auto d : t.shape) put_u32(o, d);
    // From version 4 on a variable carries its type code and its size in bytes. Earlier versions
    // carry the size of one item and the number of items, so an int16 tensor of 6 bytes is written
    // as 2 and 3.
    if (m.binary_version >= 4) {
      put_u8(o, static_cast<std::uint8_t>(t.dtype));
      put_u32(o, static_cast<std::uint32_t>(t.bytes.size()));
    } else {
      std::uint8_t item;
      switch (t.dtype) {
        case DType::f32: item = 4; break;
        case DType::i16: item = 2; break;
        case DType::i8: item = 1; break;
        // The item size is the only hint of the type in this form. A float16 tensor would have
        // size 2 and look like int16, so it is refused, not written ambiguously.
        default: throw std::runtime_error("binary version < 4 cannot store " + name + " (" + dtype_name(t.dtype) + ")");
      }
      put_u8(o, item);
      put_u32(o, static_cast<std::uint32_t>(t.bytes.size() / item));
    }
    o.insert(o.end(), t.bytes.begin(), t.bytes.end());
  }
  // From version 3 on the alias count is present even when it is zero. For older versions a
  // non-empty map is an error, because dropping it would lose tensors without notice.
  if (m.binary_version >= 3) {
    put_u32(o, static_cast<std::uint32_t>(m.aliases.size()));
    for (const auto& [alias, target] : m.aliases) {
      put_str(o, alias);
      put_str(o, target);
    }
  } else if (!m.aliases.empty()) {
    throw std::runtime_error("binary version < 3 has no aliases");
  }
  return o;
}

void write_model_bin(const stdfs::path& path, const ModelBin& m) {
  // Serialising comes before opening the file, so a model that the version cannot express throws
  // while an existing file is still untouched.
  const auto bytes = serialize(m);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The extension alone picks the format. A token's position is its id in both, so the order of the
// vector must match the rows of the embeddings.
void write_vocabulary(const stdfs::path& path, const std::vector<std::string>& tokens) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (path.extension() == ".json") {
    out << nlohmann::json(tokens).dump(2);
  } else {
    for (const auto& t : tokens) out << t << '\n';
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ------------------------------------------------------------ tiny models

namespace {

// SplitMix64: the state advances by a fixed odd constant and the output is a mix of the new state.
// All arithmetic wraps modulo 2^64, so a seed gives the same sequence on every platform, which the
// standard library distributions do not promise.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Approximately N(0, std²): sum of four 16-bit uniforms.
  float normal(float std) {
    const std::uint64_t u = next();
    double s = 0;
    for (int i = 0; i < 4; ++i) s += static_cast<double>((u >> (16 * i)) & 0xffff);
    const double mean = 4 * 65535 / 2.0, sd = std::sqrt(4 * (65536.0 * 65536.0 - 1) / 12.0);
    return static_cast<float>((s - mean) / sd * std);
  }

 private:
  std::uint64_t state_;
};

// The four special tokens always come first, so their ids are 0 to 3, and an n below 4 still
// returns four tokens. With stem "w" and n = 6 the list ends in w0 and w1, at ids 4 and 5.
std::vector<std::string> make_tokens(const std::string& stem, int n) {
  std::vector<std::string> t = {"<unk>", "<blank>", "<s>", "</s>"};
  for (int i = 0; static_cast<int>(t.size()) < n; ++i) t.push_back(stem + std::to_string(i));
  return t;
}

// Selects the tensors that the integer types quantise: linear weights, embeddings and the
// projection. Biases, norms and position tables do not match and stay float32 there.
bool is_weight(const std::string& name) {
  return name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern cannot
  // loop forever.
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Current names → names of the first converter (spec revision 1).
std::string to_v1_name(std::string n) {
  // The order of replacements matters. The embeddings rule must run before "/weight" becomes
  // "/kernel", and "linear_0" must lose its number before the general "linear_" rule sees it. For
  // example, "decoder/layer_0/attention/linear_1/weight" ends up as
  // "transformer/decoder/layer_0/multi_head/conv1d_1/kernel:0".
  const bool enc = n.rfind("encoder", 0) == 0;
  replace_all(n, "embeddings/weight", "w_embs");
  replace_all(n, "layer_norm", "LayerNorm");
  replace_all(n, "projection", "dense");
  replace_all(n, "linear_0", "conv1d");
  replace_all(n, "linear_", "conv1d_");
  replace_all(n, "/weight", "/kernel");
  if (enc) {
    replace_all(n, "self_attention", "multi_head");
  } else {
    replace_all(n, "/attention/", "/multi_head/");
    replace_all(n, "self_attention", "masked_multi_head");
  }
  return "transformer/" + n + ":0";
}

}  // namespace

// Rejects option sets that the chosen version cannot describe before anything is generated. All
// values come from one generator, so the order of the add calls is part of the result: inserting
// or moving one changes every tensor drawn after it for the same seed.
TinyModel make_tiny_model(const TinyOptions& o) {
  if (o.d_model % o.heads != 0) throw std::runtime_error("heads must divide d_model");
  if (o.shared_embeddings && !o.shared_vocab) throw std::runtime_error("shared embeddings need a shared vocabulary");
  // tiny_model_bin writes no attributes for these versions, so nothing in the file could tell a
  // reader about other settings. The default of 2 heads is refused here too; the caller must ask
  // for 8.
  if (o.binary_version <= 2 && (o.heads != 8 || !o.pre_norm || o.activation != 0 || !o.scale_embeddings))
    throw std::runtime_error("binary versions 1 and 2 only describe 8-head pre-norm ReLU models with scaled embeddings");
  if (o.binary_version == 1 && o.positions != Positions::generated)
    throw std::runtime_error("binary version 1 models use generated positions");
  if (o.relative_positions > 0 && o.binary_version < 3)
    throw std::runtime_error("relative positions need binary version 3 or newer");
  if (o.weight_type == WeightType::f16 && o.binary_version < 4)
    throw std::runtime_error("float16 needs binary version 4 or newer");
  TinyModel m;
  m.options = o;
  Rng rng(o.seed);
  const int d = o.d_model;
  const std::uint32_t ud = static_cast<std::uint32_t>(d);
  m.source_tokens = make_tokens(o.shared_vocab ? "w" : "a", o.source_vocab);
  // With a shared vocabulary target_vocab is ignored. Separate ones use different stems, so a
  // token shows which side it belongs to.
  m.target_tokens = o.shared_vocab ? m.source_tokens : make_tokens("b", o.target_vocab);
  // Sizes are taken from the token lists, not from the options, because make_tokens never returns
  // fewer than four entries.
  const int vs = static_cast<int>(m.source_tokens.size()), vt = static_cast<int>(m.target_tokens.size());

  auto add = [&](const std::string& name, std::vector<std::uint32_t> shape, float std, float mean = 0.0f) {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> v(n);
    for (auto& x : v) x = mean + rng.normal(std);
    m.weights[name] = std::move(v);
    m.shapes[name] = std::move(shape);
  };
  // Weights are stored as out × in. Dividing by the square root of the input width keeps the size
  // of the outputs about the same for any width: with weight_std 0.5 and 16 inputs the deviation
  // is 0.5 / 4 · 2 = 0.25.
  auto linear = [&](const std::string& scope, int out, int in) {
    add(scope + "/weight", {static_cast<std::uint32_t>(out), static_cast<std::uint32_t>(in)},
        o.weight_std / std::sqrt(static_cast<float>(in)) * 2.0f);
    if (o.biases) add(scope + "/bias", {static_cast<std::uint32_t>(out)}, 0.05f);
  };
  // Gains are drawn around 1 and offsets around 0, so a norm starts close to plain normalisation.
  auto norm = [&](const std::string& scope) {
    add(scope + "/gamma", {ud}, 0.05f, 1.0f);
    add(scope + "/beta", {ud}, 0.02f);
  };

  add("decoder/embeddings/weight", {static_cast<std::uint32_t>(vt), ud}, o.weight_std);
  // A copy fits both sides because shared embeddings require a shared vocabulary, which makes vs
  // equal to vt.
  if (o.shared_embeddings) {
    m.weights["encoder/embeddings_0/weight"] = m.weights["decoder/embeddings/weight"];
    m.shapes["encoder/embeddings_0/weight"] = m.shapes["decoder/embeddings/weight"];
  } else {
    add("encoder/embeddings_0/weight", {static_cast<std::uint32_t>(vs), ud}, o.weight_std);
  }
  const bool relative = o.relative_positions > 0;
  auto relative_tables = [&](const std::string& scope) {
    // One row for each clipped distance from -k to k. With a distance of 4, d_model 16 and 2
    // heads, the table is 9 × 8. The width is that of one head, which is why heads must divide
    // d_model.
    const std::uint32_t rows = static_cast<std::uint32_t>(2 * o.relative_positions + 1);
    const std::uint32_t dh = static_cast<std::uint32_t>(d / o.heads);
    add(scope + "/relative_position_keys", {rows, dh}, 0.5f);
    if (o.relative_values_alias) {
      m.weights[scope + "/relative_position_values"] = m.weights[scope + "/relative_position_keys"];
      m.shapes[scope + "/relative_position_values"] = {rows, dh};
    } else {
      add(scope + "/relative_position_values", {rows, dh}, 0.5f);
    }
  };
  if (relative) {
    // Positions come from the attention tables alone.
  } else if (o.positions == Positions::stored_sinusoid) {
    std::vector<float> t(static_cast<std::size_t>(o.position_rows) * d);
    for (int p = 0; p < o.position_rows; ++p)
      for (int i = 0; i < d / 2; ++i) {
        // Computes 10000^(-2i/d) as an exponential. Sines go to even columns and cosines to odd
        // ones; for d = 16 and i = 1 the frequency is about 0.316. Both sides receive the same
        // table, and tiny_model_bin relies on that to alias them.
        const double w = std::exp(-(2.0 * i) * std::log(10000.0) / d);
        t[static_cast<std::size_t>(p) * d + 2 * i] = static_cast<float>(std::sin(p * w));
        t[static_cast<std::size_t>(p) * d + 2 * i + 1] = static_cast<float>(std::cos(p * w));
      }
    for (const char* side : {"encoder", "decoder"}) {
      m.weights[std::string(side) + "/position_encodings/encodings"] = t;
      m.shapes[std::string(side) + "/position_encodings/encodings"] = {static_cast<std::uint32_t>(o.position_rows), ud};
    }
  } else if (o.positions == Positions::learned) {
    add("encoder/position_encodings/encodings", {static_cast<std::uint32_t>(o.position_rows), ud}, 0.3f);
    add("decoder/position_encodings/encodings", {static_cast<std::uint32_t>(o.position_rows), ud}, 0.3f);
  }
  for (int i = 0; i < o.encoder_layers; ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i);
    norm(p + "/self_attention/layer_norm");
    linear(p + "/self_attention/linear_0", 3 * d, d);
    linear(p + "/self_attention/linear_1", d, d);
    if (relative) relative_tables(p + "/self_attention");
    norm(p + "/ffn/layer_norm");
    linear(p + "/ffn/linear_0", o.ffn, d);
    linear(p + "/ffn/linear_1", d, o.ffn);
  }
  for (int i = 0; i < o.decoder_layers; ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i);
    norm(p + "/self_attention/layer_norm");
    linear(p + "/self_attention/linear_0", 3 * d, d);
    linear(p + "/self_attention/linear_1", d, d);
    if (relative) relative_tables(p + "/self_attention");
    norm(p + "/attention/layer_norm");
    // Unlike self-attention, which has one 3 * d matrix for its first step, this attention reads
    // two sources and splits the same rows into d and 2 * d.
    linear(p + "/attention/linear_0", d, d);
    linear(p + "/attention/linear_1", 2 * d, d);
    linear(p + "/attention/linear_2", d, d);
    norm(p + "/ffn/layer_norm");
    linear(p + "/ffn/linear_0", o.ffn, d);
    linear(p + "/ffn/linear_1", d, o.ffn);
  }
  // Only pre-norm models have a norm after the last layer, so post-norm models must not contain
  // these tensors.
  if (o.pre_norm) {
    norm("encoder/layer_norm");
    norm("decoder/layer_norm");
  }
  if (o.tied_projection) {
    // Tied tensors are copied before the rounding below, so equal inputs go through equal steps
    // and stay identical.
    m.weights["decoder/projection/weight"] = m.weights["decoder/embeddings/weight"];
    m.shapes["decoder/projection/weight"] = m.shapes["decoder/embeddings/weight"];
  } else {
    add("decoder/projection/weight", {static_cast<std::uint32_t>(vt), ud}, o.weight_std);
  }
  if (o.projection_bias) {
    add("decoder/projection/bias", {static_cast<std::uint32_t>(vt)}, 0.05f);
    // Index 3 is "</s>" in make_tokens. The offset is added before rounding, so a float16 model
    // holds the rounded sum.
    m.weights["decoder/projection/bias"][3] += o.eos_bias;
  }

  // Round what will be stored in a narrower type, so `weights` is what the
  // runtime computes with after dequantisation.
  for (auto& [name, v] : m.weights) {
    const bool w = is_weight(name);
    const auto& shape = m.shapes[name];
    // Float16 applies to every tensor, while the integer types below touch only those that
    // is_weight accepts.
    if (o.weight_type == WeightType::f16) {
      for (auto& x : v) x = half_to_float(float_to_half(x));
    } else if (w && o.weight_type == WeightType::i8) {
      const std::size_t rows = shape[0], cols = v.size() / rows;
      for (std::size_t r = 0; r < rows; ++r) {
        float amax = 0;
        for (std::size_t j = 0; j < cols; ++j) amax = std::max(amax, std::fabs(v[r * cols + j]));
        // Each row has its own scale, which maps its largest magnitude to 127; an all-zero row
        // uses 1 to avoid dividing by zero. A row {0.5, -0.25} gets scale 254, so -0.25 becomes
        // -63.5, rounds to -64 and reads back as about -0.252.
        const float scale = amax != 0 ? 127.0f / amax : 1.0f;
        const float inv = 1.0f / scale;
        for (std::size_t j = 0; j < cols; ++j) v[r * cols + j] = std::nearbyint(v[r * cols + j] * scale) * inv;
      }
    } else if (w && o.weight_type == WeightType::i16) {
      float amax = 0;
      for (float x : v) amax = std::max(amax, std::fabs(x));
      // One scale covers the whole tensor and maps the largest magnitude to 1024. Version 1 uses a
      // fixed 1000, since no scale is stored for it, so 0.1234 becomes 123 and reads back as
      // 0.123, and values beyond about 32.767 are clamped.
      const float scale = o.binary_version == 1 ? 1000.0f : (amax != 0 ? 1024.0f / amax : 1.0f);
      const float inv = 1.0f / scale;
      for (auto& x : v) x = std::clamp(std::nearbyint(x * scale), -32768.0f, 32767.0f) * inv;
    }
  }
  return m;
}

// Expects a model whose weights are already rounded by make_tiny_model. Scales are computed again
// from those values; the largest entry of a row or tensor survives rounding, so they come out the
// same up to float precision. The scale rules here and there must therefore change together.
ModelBin tiny_model_bin(const TinyModel& m) {
  const TinyOptions& o = m.options;
  const std::uint32_t v = o.binary_version;
  ModelBin b;
  b.binary_version = v;
  b.spec_name = v <= 2 ? "TransformerBase" : "TransformerSpec";
  // The revision equals the binary version up to 5; version 6 goes with revision 7.
  b.spec_revision = v == 1 ? 1 : v == 2 ? 2 : v == 3 ? 3 : v == 4 ? 4 : v == 5 ? 5 : 7;
  const bool aliases = v >= 3;

  auto stored_name = [&](const std::string& name) {
    std::string n = name;
    // 21 is the length of "encoder/embeddings_0/". This must run before to_v1_name, whose
    // embeddings rule matches "embeddings/weight" but not the numbered form.
    if (v <= 3 && n.rfind("encoder/embeddings_0/", 0) == 0) n = "encoder/embeddings/" + n.substr(21);
    if (v == 1) n = to_v1_name(n);
    return n;
  };
  auto encode = [&](const std::string& name, const std::vector<float>& values, const std::vector<std::uint32_t>& shape) {
    const std::string sn = stored_name(name);
    if (o.weight_type == WeightType::f16) {
      b.variables[sn] = Tensor::f16(shape, values);
      return;
    }
    if (is_weight(name) && o.weight_type == WeightType::i8) {
      const std::size_t rows = shape[0], cols = values.size() / rows;
      std::vector<std::int8_t> q(values.size());
      std::vector<float> scales(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        float amax = 0;
        for (std::size_t j = 0; j < cols; ++j) amax = std::max(amax, std::fabs(values[r * cols + j]));
        const float scale = amax != 0 ? 127.0f / amax : 1.0f;
        scales[r] = scale;
        for (std::size_t j = 0; j < cols; ++j)
          q[r * cols + j] = static_cast<std::int8_t>(std::clamp(std::nearbyint(values[r * cols + j] * scale), -127.0f, 127.0f));
      }
      b.variables[sn] = Tensor::i8(shape, q);
      // The scale is the factor applied before rounding, so a reader divides by it. The suffix is
      // added before the name is translated, so the scale's name gets the same changes as its
      // weight's.
      b.variables[stored_name(name + "_scale")] = Tensor::f32({static_cast<std::uint32_t>(rows)}, scales);
      return;
    }
    if (is_weight(name) && o.weight_type == WeightType::i16) {
      float amax = 0;
      for (float x : values) amax = std::max(amax, std::fabs(x));
      const float scale = v == 1 ? 1000.0f : (amax != 0 ? 1024.0f / amax : 1.0f);
      std::vector<std::int16_t> q(values.size());
      for (std::size_t i = 0; i < values.size(); ++i)
        q[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(values[i] * scale), -32768.0f, 32767.0f));
      b.variables[sn] = Tensor::i16(shape, q);
      // Version 1 files carry no scale because the factor is always 1000.
      if (v != 1) b.variables[stored_name(name + "_scale")] = Tensor::scalar_f32(scale);
      return;
    }
    b.variables[sn] = Tensor::f32(shape, values);
  };

  // Equal tensors are stored once and aliased (version ≥ 3), as the converters do.
  std::map<std::string, std::string> alias_of;
  // Keys and targets are current names and are translated only when stored. Each pair must match a
  // copy made in make_tiny_model, because the target's values are what gets written: an edit to an
  // aliased entry of m.weights alone has no effect on the file.
  if (o.shared_embeddings) alias_of["encoder/embeddings_0/weight"] = "decoder/embeddings/weight";
  if (o.tied_projection) alias_of["decoder/projection/weight"] = "decoder/embeddings/weight";
  // With relative positions make_tiny_model creates no position tables, so an alias here would
  // have no source tensor.
  if (o.positions == Positions::stored_sinusoid && o.relative_positions <= 0)
    alias_of["encoder/position_encodings/encodings"] = "decoder/position_encodings/encodings";
  if (o.relative_positions > 0 && o.relative_values_alias)
    for (const auto& [name, values] : m.weights) {
      const std::string suffix = "/relative_position_values";
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        alias_of[name] = name.substr(0, name.size() - suffix.size()) + "/relative_position_keys";
    }
  for (const auto& [name, values] : m.weights) {
    auto a = alias_of.find(name);
    if (aliases && a != alias_of.end()) {
      b.aliases[stored_name(name)] = stored_name(a->second);
      continue;
    }
    // Older versions store copies. The runtime's dequantised values are the same either way.
    const std::string& src = a != alias_of.end() ? a->second : name;
    encode(name, m.weights.at(src), m.shapes.at(src));
  }

  // Attributes.
  if (v >= 5) {
    for (const char* side : {"encoder", "decoder"}) {
      const std::string s = side;
      b.variables[s + "/num_heads"] = Tensor::scalar_i16(o.heads);
      b.variables[s + "/pre_norm"] = Tensor::scalar_i8(o.pre_norm);
      b.variables[s + "/activation"] = Tensor::scalar_i8(o.activation);
      b.variables[s + "/scale_embeddings"] = Tensor::scalar_i8(o.scale_embeddings);
    }
    b.variables["encoder/embeddings_merge"] = Tensor::scalar_i8(0);
    b.variables["decoder/alignment_layer"] = Tensor::scalar_i16(-1);
    b.variables["decoder/alignment_heads"] = Tensor::scalar_i16(1);
    // Version 5 stores the special tokens as variables; for version 6 write_tiny_model puts them
    // in config.json instead.
    if (v == 6) {
      b.variables["encoder/multi_query_attention"] = Tensor::scalar_i8(0);
      b.variables["decoder/alibi"] = Tensor::scalar_i8(0);
      b.variables["decoder/alibi_use_positive_positions"] = Tensor::scalar_i8(0);
      b.variables["decoder/scale_alibi"] = Tensor::scalar_i8(0);
      b.variables["decoder/start_from_zero_embedding"] = Tensor::scalar_i8(0);
    } else {
      b.variables["unk_token"] = Tensor::string("<unk>");
      b.variables["bos_token"] = Tensor::string("<s>");
      b.variables["eos_token"] = Tensor::string("</s>");
    }
  } else if (v >= 3) {
    b.variables["num_heads"] = Tensor::scalar_i16(o.heads);
    b.variables["pre_norm"] = Tensor::scalar_i8(o.pre_norm);
    b.variables["activation"] = Tensor::scalar_i8(o.activation);
    // In this layout the flag is written only to turn scaling off, so a model with scaled
    // embeddings has no such variable.
    if (!o.scale_embeddings) {
      b.variables["encoder/embeddings/multiply_by_sqrt_depth"] = Tensor::scalar_i8(0);
      b.variables["decoder/embeddings/multiply_by_sqrt_depth"] = Tensor::scalar_i8(0);
    }
  }
  return b;
}

void write_tiny_model(const stdfs::path& dir, const TinyModel& m) {
  const TinyOptions& o = m.options;
  // An existing directory is accepted, and files of the same name in it are replaced.
  stdfs::create_directories(dir);
  write_model_bin(dir / "model.bin", tiny_model_bin(m));
  if (o.binary_version == 6) {
    nlohmann::json c = {{"add_source_bos", false}, {"add_source_eos", false}, {"bos_token", "<s>"},
                        {"decoder_start_token", "<s>"}, {"eos_token", "</s>"}, {"multi_query_attention", false},
                        {"unk_token", "<unk>"}};
    // An unset epsilon is written as an explicit null, so the key is present either way. Other
    // versions have no config.json and the option has no effect on them.
    c["layer_norm_epsilon"] = o.layer_norm_epsilon ? nlohmann::json(*o.layer_norm_epsilon) : nlohmann::json(nullptr);
    std::ofstream(dir / "config.json") << c.dump(2) << "\n";
  }
  const std::string ext = o.json_vocabulary ? ".json" : ".txt";
  // The file name tells a reader whether one vocabulary serves both sides, so exactly one of the
  // two layouts is written.
  if (o.shared_vocab) {
    write_vocabulary(dir / ("shared_vocabulary" + ext), m.source_tokens);
  } else {
    write_vocabulary(dir / ("source_vocabulary" + ext), m.source_tokens);
    write_vocabulary(dir / ("target_vocabulary" + ext), m.target_tokens);
  }
}

}  // namespace zemo::nmt::writer
