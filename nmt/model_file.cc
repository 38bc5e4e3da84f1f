/*
 * Decodes a mapped model.bin into a table of variables that can be looked up by name. The parser
 * walks the mapping once, front to back, through a reader that checks each length before it hands
 * out a pointer. Payloads stay in the mapping and are converted only when asked for, so a Variable
 * is usable only while its ModelFile keeps the file mapped. One index maps both stored names and
 * aliases to positions in the variable list. Names taken through it are recorded, so that leftover
 * variables can be reported once the model is built.
 */
#include "nmt/model_file.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zemo::nmt {

static_assert(std::endian::native == std::endian::little, "model.bin is little-endian; add byte swapping for this host");

const char* dtype_name(DType t) {
  switch (t) {
    case DType::f32: return "float32";
    case DType::i8: return "int8";
    case DType::i16: return "int16";
    case DType::i32: return "int32";
    case DType::f16: return "float16";
    case DType::bf16: return "bfloat16";
  }
  return "?";
}

std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::f32: case DType::i32: return 4;
    case DType::i16: case DType::f16: case DType::bf16: return 2;
    case DType::i8: return 1;
  }
  // A value outside the enumerators gives 1, so the division in elements() cannot be by zero.
  return 1;
}

namespace {

// Builds the float32 bits directly; every half value fits exactly, so nothing is rounded. 0x3c00
// has exponent 15, which becomes 15 + 112 = 127, giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // mant is nonzero here, so the loop ends. For h = 0x0001 ten shifts reach bit 10, e is 9,
      // and the exponent 127 - 15 - 9 = 103 stands for 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      // Bit 10 is now the leading one that float32 leaves implicit, so it must not be stored.
      mant &= 0x3ffu;
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    // Infinity when mant is zero, otherwise NaN with its mantissa bits kept.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// Payloads follow names of varying length and may be unaligned, so values are copied out instead
// of read through a cast pointer.
template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Bounds-checked sequential reader over the mapping.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size, const std::string& label)
      : data_(data), size_(size), label_(label) {}
  const std::uint8_t* bytes(std::size_t n, const char* what) {
    // pos_ never exceeds size_, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // n.
    if (n > size_ - pos_) fail(std::string("truncated file: ") + what + " at offset " + std::to_string(pos_) +
                               " needs " + std::to_string(n) + " bytes, " + std::to_string(size_ - pos_) + " left");
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  std::uint8_t u8(const char* what) { return *bytes(1, what); }
  std::uint16_t u16(const char* what) { return load<std::uint16_t>(bytes(2, what)); }
  std::uint32_t u32(const char* what) { return load<std::uint32_t>(bytes(4, what)); }
  std::string str(const char* what) {
    std::uint16_t len = u16(what);
    // The stored length counts a final byte that is dropped: 6 yields 5 characters. Length 0 would
    // turn len - 1 into a huge size.
    if (len == 0) fail(std::string("invalid string length 0 for ") + what + " at offset " + std::to_string(pos_ - 2));
    const std::uint8_t* p = bytes(len, what);
    return std::string(reinterpret_cast<const char*>(p), len - 1);
  }
  std::size_t pos() const { return pos_; }
  [[noreturn]] void fail(const std::string& msg) const { throw std::runtime_error(label_ + ": " + msg); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  // Held by reference, so the label string must outlive the Reader.
  const std::string& label_;
};

// Variable names of spec revision 1 (the first converter) mapped to the
// current names, one first-occurrence replacement per rule.
void replace_first(std::string& s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
}

// The order of the rules matters. "conv1d_1" must become "linear_1" before the plain "conv1d" rule
// runs, which would make it "linear_0_1". The prefix tests below need "transformer/" already
// removed.
std::string upgrade_v1_name(std::string name) {
  replace_first(name, "transformer/", "");
  replace_first(name, ":0", "");
  replace_first(name, "w_embs", "embeddings/weight");
  replace_first(name, "kernel", "weight");
  replace_first(name, "LayerNorm", "layer_norm");
  replace_first(name, "dense", "projection");
  replace_first(name, "conv1d_", "linear_");
  replace_first(name, "conv1d", "linear_0");
  if (name.rfind("encoder", 0) == 0) {
    replace_first(name, "multi_head", "self_attention");
  } else if (name.rfind("decoder", 0) == 0) {
    // "multi_head" also occurs inside "masked_multi_head", so the longer name goes first;
    // otherwise it would end up as "masked_attention".
    replace_first(name, "masked_multi_head", "self_attention");
    replace_first(name, "multi_head", "attention");
  }
  return name;
}

}  // namespace

std::string Variable::shape_string() const {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

double Variable::scalar() const {
  // Counts elements, not rank, so shapes [1] and [1, 1] pass as well as [].
  if (elements() != 1)
    throw std::runtime_error("variable " + name + " should be a scalar but has shape " + shape_string());
  switch (dtype) {
    case DType::f32: return load<float>(data);
    // The mapping is unsigned bytes; the cast makes 0xff read as -1 instead of 255.
    case DType::i8: return static_cast<std::int8_t>(data[0]);
    case DType::i16: return load<std::int16_t>(data);
    case DType::i32: return load<std::int32_t>(data);
    case DType::f16: return half_to_float(load<std::uint16_t>(data));
    // A bfloat16 is the upper half of a float32, so shifting by 16 widens it exactly: 0x3f80
    // becomes 1.0.
    case DType::bf16: return std::bit_cast<float>(static_cast<std::uint32_t>(load<std::uint16_t>(data)) << 16);
  }
  return 0;
}

// Rank 0 is accepted too and gives one character. All num_bytes bytes are kept, including any zero
// byte.
std::string Variable::as_string() const {
  if (dtype != DType::i8 || shape.size() > 1)
    throw std::runtime_error("variable " + name + " should be a string (int8 bytes)");
  return std::string(reinterpret_cast<const char*>(data), num_bytes);
}

std::vector<float> Variable::to_float() const {
  const std::size_t n = elements();
  std::vector<float> out(n);
  switch (dtype) {
    case DType::f32:
      // An empty vector may return a null data(), which memcpy must not be given even for zero
      // bytes.
      if (n) std::memcpy(out.data(), data, n * 4);
      break;
    case DType::i8:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int8_t>(data[i]);
      break;
    case DType::i16:
      for (std::size_t i = 0; i < n; ++i) out[i] = load<std::int16_t>(data + 2 * i);
      break;
    case DType::i32:
      // Integers beyond 2^24 in magnitude may round: 16777217 becomes 16777216.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<std::int32_t>(data + 4 * i));
      break;
    case DType::f16:
      for (std::size_t i = 0; i < n; ++i) out[i] = half_to_float(load<std::uint16_t>(data + 2 * i));
      break;
    case DType::bf16:
      for (std::size_t i = 0; i < n; ++i)
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(load<std::uint16_t>(data + 2 * i)) << 16);
      break;
  }
  return out;
}

ModelFile::ModelFile(const std::string& path) : file_(path) { parse(path); }

// file_ is initialised before parse runs, because parse stores pointers into its mapping.
ModelFile::ModelFile(MappedFile file, const std::string& label) : file_(std::move(file)) { parse(label); }

void ModelFile::parse(const std::string& label) {
  Reader r(file_.data(), file_.size(), label);
  binary_version_ = r.u32("binary version");
  if (binary_version_ < 1 || binary_version_ > 6)
    r.fail("unsupported binary version " + std::to_string(binary_version_) + " (supported: 1 to 6)");
  // Version 1 has neither field, so the revision keeps its default of 1 and the old names are
  // upgraded below.
  if (binary_version_ >= 2) {
    spec_name_ = r.str("spec name");
    spec_revision_ = r.u32("spec revision");
  }
  const std::uint32_t count = r.u32("variable count");
  // Each variable needs at least 8 bytes; reject absurd counts before reserving.
  if (count > file_.size() / 8) r.fail("variable count " + std::to_string(count) + " exceeds the file size");
  variables_.reserve(count);
  const bool old_names = spec_revision_ == 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    Variable v;
    std::string stored = r.str("variable name");
    v.name = old_names ? upgrade_v1_name(stored) : stored;
    const std::uint8_t rank = r.u8("rank");
    // Starting at 1 gives rank 0 one element; a zero dimension gives none and an empty payload.
    std::uint64_t elements = 1;
    v.shape.resize(rank);
    for (std::uint8_t d = 0; d < rank; ++d) {
      v.shape[d] = r.u32("dimension");
      // Without the check, four dimensions of 65536 would wrap to 0 elements and match an empty
      // payload.
      if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(v.shape[d]), &elements))
        r.fail("shape of " + stored + " overflows");
    }
    std::uint64_t payload;
    if (binary_version_ >= 4) {
      const std::uint8_t code = r.u8("type code");
      // Checked before the cast, so dtype holds a known enumerator in the size and conversion
      // switches.
      if (code > 5) r.fail("variable " + stored + " has unknown type code " + std::to_string(code));
      v.dtype = static_cast<DType>(code);
      payload = r.u32("payload size");
    } else {
      // Versions before 4 store only the item width, so the type is inferred from it.
      const std::uint8_t item = r.u8("item size");
      if (item == 4) v.dtype = DType::f32;
      else if (item == 2) v.dtype = DType::i16;
      else if (item == 1) v.dtype = DType::i8;
      else r.fail("variable " + stored + " has invalid item size " + std::to_string(item));
      const std::uint64_t n = r.u32("element count");
      payload = n * item;
    }
    std::uint64_t expected;
    // Ties the shape to the payload: [2, 3] of float32 must have 24 bytes. Conversions can then
    // derive their element count from num_bytes.
    if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(dtype_size(v.dtype)), &expected) ||
        expected != payload)
      r.fail("invalid payload size for " + stored + ": " + std::to_string(payload) + " bytes for shape " +
             v.shape_string() + " of " + dtype_name(v.dtype));
    v.num_bytes = static_cast<std::size_t>(payload);
    v.data = r.bytes(v.num_bytes, "variable payload");
    // Also catches two different stored names that the upgrade turns into the same one.
    if (index_.count(v.name)) r.fail("duplicate variable " + v.name);
    // The size before push_back is the position the variable is about to get.
    index_[v.name] = variables_.size();
    variables_.push_back(std::move(v));
  }
  if (binary_version_ >= 3) {
    const std::uint32_t aliases = r.u32("alias count");
    // An alias entry takes at least 6 bytes: two strings, each with a 2-byte length and at least
    // one byte.
    if (aliases > file_.size() / 6) r.fail("alias count " + std::to_string(aliases) + " exceeds the file size");
    std::vector<std::pair<std::string, std::string>> pending;
    for (std::uint32_t i = 0; i < aliases; ++i) {
      std::string alias = r.str("alias name");
      std::string target = r.str("alias target");
      if (old_names) {
        alias = upgrade_v1_name(alias);
        target = upgrade_v1_name(target);
      }
      pending.emplace_back(std::move(alias), std::move(target));
    }
    // An alias of a missing variable is ignored, as the reference library does.
    for (const auto& [alias, target] : pending) {
      // Aliases resolve in file order, so a target may be an earlier alias, while one that names a
      // later alias is skipped.
      auto it = index_.find(target);
      if (it == index_.end()) continue;
      index_[alias] = it->second;
      // Companion variables follow the alias: if b stands for a, then b_scale finds a_scale when
      // that exists.
      for (const char* suffix : {"_scale", "_zero"}) {
        auto s = index_.find(target + suffix);
        if (s != index_.end()) index_[alias + suffix] = s->second;
      }
    }
  }
}

// The pointer refers into variables_, which no method changes after parse.
const Variable* ModelFile::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &variables_[it->second];
}

const Variable* ModelFile::take(const std::string& name) {
  const Variable* v = find(name);
  // Only names that were found are recorded, so index_.at in untaken cannot throw.
  if (v) taken_.insert(name);
  return v;
}

std::vector<std::string> ModelFile::untaken() const {
  // A stored variable counts as used when any of its names (stored or alias) was taken.
  std::vector<bool> used(variables_.size(), false);
  for (const auto& name : taken_) used[index_.at(name)] = true;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < variables_.size(); ++i)
    if (!used[i]) out.push_back(variables_[i].name);
  return out;
}

std::vector<std::string> ModelFile::names() const {
  std::vector<std::string> out;
  for (const auto& [name, idx] : index_) out.push_back(name);
  return out;
}

}  // namespace zemo::nmt
