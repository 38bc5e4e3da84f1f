/*
 * Builds a ready-to-run Model from a model directory. Model::load opens model.bin, fixes the
 * compute type and reads the configuration, then a Loader converts embeddings, norms and layers
 * while a second thread reads the vocabularies. Variables are taken from the ModelFile by name,
 * and a name left untaken at the end makes the load fail, so an option that is accepted but has no
 * effect must be taken as well. Compute type, rounding mode and configuration have to be in the
 * Model before the first weight is converted, because the Loader reads them there. int8 weights
 * stay in the mapped file where possible, which ties them to the ModelFile the Model owns. The
 * embedding lookup and the growth of the sine position table are defined here too.
 */
#include "nmt/model.h"

#include "common/platform/utf8_path.h"
#include "nmt/translator.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace zemo::nmt {

namespace stdfs = std::filesystem;

// The stored type matters for "default" alone; "auto" gives int8 even for a float file, whose
// weights are then quantised during the load. An unknown name throws instead of falling back.
ComputeType resolve_compute_type(const std::string& requested, DType stored) {
  if (requested == "int8" || requested == "int8_float32" || requested == "int8_float16" ||
      requested == "int8_bfloat16" || requested == "auto")
    return ComputeType::int8;
  // There is no int16 GEMM on our CPUs: int16 runs as int8, as the reference does without MKL.
  if (requested == "int16") return ComputeType::int8;
  // Half-precision requests compute in float32; weights stored as f16 or bf16 are widened when
  // they are converted.
  if (requested == "float32" || requested == "float16" || requested == "bfloat16") return ComputeType::float32;
  // "default" follows the file: integer weights (i8 or i16) run as int8, the rest as float32.
  if (requested == "default")
    return (stored == DType::i8 || stored == DType::i16) ? ComputeType::int8 : ComputeType::float32;
  throw std::runtime_error("unsupported compute type \"" + requested +
                           "\" (use int8, int8_float32, int16, float32, default or auto)");
}

// Writes row id, times mul, to out. The caller must keep 0 ≤ id < rows and give room for cols
// floats; neither is checked here. With cols = 512, id 3 starts at element 1536.
void EmbeddingWeights::lookup(int id, float mul, float* out) const {
  const std::size_t off = static_cast<std::size_t>(id) * cols;
  if (quantized) {
    const std::int8_t* r = q + off;
    // inv_scale holds reciprocals, so the row is dequantised by multiplying: a stored 127 in a row
    // with scale 254 comes back as about 0.5.
    const float s = inv_scale[static_cast<std::size_t>(id)];
    // A factor of 1 gets its own loop to spare a multiplication. In the other loop the value is
    // dequantised first and scaled second, the same order of rounding as on a row that was already
    // float.
    if (mul == 1.0f)
      for (int j = 0; j < cols; ++j) out[j] = static_cast<float>(r[j]) * s;
    else
      for (int j = 0; j < cols; ++j) out[j] = (static_cast<float>(r[j]) * s) * mul;
  } else {
    const float* r = f.data() + off;
    if (mul == 1.0f)
      for (int j = 0; j < cols; ++j) out[j] = r[j];
    else
      for (int j = 0; j < cols; ++j) out[j] = r[j] * mul;
  }
}

// Makes sure a generated table has at least n rows. Tables from the file and models without
// positions are left as they are, so n may exceed their rows after this call.
void PositionTable::ensure(int n) {
  if (!generated || n <= rows) return;
  const int d = cols, half = d / 2;
  // Frequencies fall geometrically from 1 to 1/10000. For d = 512, half is 256 and inc = 9.2103 /
  // 255 ≈ 0.0361, so the last one is exp(−9.2103) = 0.0001. With half = 1 the divisor would be
  // zero, hence the guard.
  const float inc = half > 1 ? std::log(10000.0f) / static_cast<float>(half - 1) : 0.0f;
  std::vector<float> ts(static_cast<std::size_t>(half));
  for (int j = 0; j < half; ++j) ts[j] = std::exp(-inc * static_cast<float>(j));
  // Growing can move the buffer, so a row pointer obtained before this call must not be used after
  // it.
  table.resize(static_cast<std::size_t>(n) * d);
  // Starts at the old row count: rows already computed keep their values, and only the new ones
  // are filled.
  for (int i = rows; i < n; ++i) {
    float* r = table.data() + static_cast<std::size_t>(i) * d;
    for (int j = 0; j < half; ++j) {
      // Row i encodes position i + 1, so row 0 is not the trivial sin 0 / cos 0 row. Sines fill
      // the first half of the row and cosines the second; they are not interleaved.
      const float arg = static_cast<float>(i + 1) * ts[j];
      r[j] = std::sin(arg);
      r[half + j] = std::cos(arg);
    }
  }
  // Updated after the fill, since the loop above needs the old count as its start.
  rows = n;
}

namespace {

// Binary mode hands the parser the bytes as stored, without newline translation on Windows.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Converts variables of one ModelFile into the weight structures of one Model. It holds references
// to both, so it must not outlive them, and it reads compute_type, round_quantization and config
// from the Model at the time of each call.
class Loader {
 public:
  Loader(ModelFile& f, Model& m) : f_(f), m_(m) {}

  // Returns null for a missing variable. Taking a name also counts it as used, which keeps it out
  // of the untaken() list that ends the load; a mere look goes through ModelFile::find instead.
  const Variable* opt(const std::string& name) { return f_.take(name); }
  const Variable& need(const std::string& name) {
    const Variable* v = f_.take(name);
    if (!v) throw std::runtime_error("model.bin lacks the variable " + name);
    return *v;
  }

  // Scalar attribute of one side; files before spec revision 5 keep them at the top level.
  const Variable* attr(const std::string& side, const std::string& name) {
    // The name under the side wins. In older files "encoder/num_heads" falls back to a plain
    // "num_heads", which both sides ask for, so the same variable may be taken twice.
    if (const Variable* v = opt(side + "/" + name)) return v;
    if (f_.spec_revision() < 5) return opt(name);
    return nullptr;
  }

  // Rank and each dimension must match exactly: [1, 512] does not pass for {512}. The loop stops
  // as soon as ok is false, so differing ranks never lead to an index past the shorter list.
  static void check_shape(const Variable& v, std::initializer_list<std::int64_t> dims) {
    std::vector<std::int64_t> want(dims);
    bool ok = v.shape.size() == want.size();
    for (std::size_t i = 0; ok && i < want.size(); ++i) ok = v.shape[i] == want[i];
    if (!ok) {
      std::string w = "[";
      for (std::size_t i = 0; i < want.size(); ++i) w += (i ? ", " : "") + std::to_string(want[i]);
      throw std::runtime_error("variable " + v.name + " has shape " + v.shape_string() + ", expected " + w + "]");
    }
  }

  // Refuses integer types rather than converting them, as an integer bias, norm or scale would
  // need a scale of its own to mean anything.
  static std::vector<float> float_values(const Variable& v) {
    if (v.dtype != DType::f32 && v.dtype != DType::f16 && v.dtype != DType::bf16)
      throw std::runtime_error("variable " + v.name + " has type " + dtype_name(v.dtype) + ", expected a float type");
    return v.to_float();
  }

  // A stored weight matrix [rows, cols] as float32, dequantised when stored as integers.
  std::vector<float> weight_as_float(const Variable& w, int rows, int cols) {
    // Integers come out of to_float still in stored units; the branch below brings them to real
    // values.
    std::vector<float> out = w.to_float();
    const std::size_t n = static_cast<std::size_t>(cols);
    if (w.dtype == DType::i8 || w.dtype == DType::i16) {
      // Looked up as optional because an int16 weight may lack its scale, while for int8 the
      // absence is an error.
      const Variable* s = opt(w.name + "_scale");
      std::vector<float> scales;
      if (s) {
        scales = float_values(*s);
        if (scales.size() != 1 && scales.size() != static_cast<std::size_t>(rows))
          throw std::runtime_error("variable " + s->name + " has shape " + s->shape_string() + ", expected [" +
                                   std::to_string(rows) + "] or a scalar");
      } else if (w.dtype == DType::i16) {
        scales = {1000.0f};  // the first int16 converter used a fixed scale and stored none
      } else {
        throw std::runtime_error("int8 weight " + w.name + " has no " + w.name + "_scale");
      }
      for (int r = 0; r < rows; ++r) {
        // One scale serves all rows or each row has its own. With scale 1000, a stored 500 becomes
        // 0.5.
        const float inv = 1.0f / scales[scales.size() == 1 ? 0 : static_cast<std::size_t>(r)];
        for (std::size_t j = 0; j < n; ++j) out[r * n + j] = out[r * n + j] * inv;
      }
    } else if (w.dtype == DType::i32) {
      throw std::runtime_error("weight " + w.name + " has the unsupported type int32");
    }
    return out;
  }

  // Per-row int8 quantisation at load, as the reference converts float weights.
  void quantize(const std::string& name, const std::vector<float>& w, int rows, int cols,
                std::vector<std::int8_t>& q, std::vector<float>& scale) {
    q.resize(static_cast<std::size_t>(rows) * cols);
    scale.resize(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      const float* x = w.data() + static_cast<std::size_t>(r) * cols;
      float amax = 0;
      bool finite = true;
      for (int j = 0; j < cols; ++j) {
        amax = std::max(amax, std::fabs(x[j]));
        // Finiteness is tracked apart from the maximum because std::max(amax, NaN) keeps amax, so
        // a NaN would leave no trace there. The comparison is false for both NaN and infinity.
        finite &= std::fabs(x[j]) <= std::numeric_limits<float>::max();
      }
      // NaN or infinity has no int8 form (and no scale).
      if (!finite) throw std::runtime_error("variable " + name + " holds a value that is not a finite number");
      // A row so small that 127 / amax overflows is zero to int8 precision.
      const float inv = amax != 0 ? 127.0f / amax : 1.0f;
      // The scale is the factor from float to int8. A peak of 0.5 gives 254; a peak of 1e-38 would
      // give infinity and falls back to 1, as does an all-zero row. The scale therefore stays
      // finite and nonzero, and users can divide by it.
      const float s = std::isfinite(inv) ? inv : 1.0f;
      scale[r] = s;
      std::int8_t* out = q.data() + static_cast<std::size_t>(r) * cols;
      for (int j = 0; j < cols; ++j) {
        float v = x[j] * s;
        // The file's binary version decides between rounding and truncation. With scale 254, a
        // weight of 0.25 becomes 63.5, stored as 64 when rounded (ties go to even) and as 63 when
        // truncated.
        v = m_.round_quantization ? std::nearbyint(v) : std::trunc(v);
        // −128 is excluded on purpose: the AVX-512BW kernel moves the activation's sign onto the
        // weight, and −(−128) does not fit in int8. Its bound against int16 saturation also counts
        // on |w| ≤ 127.
        out[j] = static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f));
      }
    }
  }

  // A weight in the compute type: int8 rows + per-row scales, or float32
  // (as float rows, or for int8 files as the stored rows with the
  // reciprocal of each row's scale: (float)q · inv is the dequantised value).
  struct Converted {
    // True only for int8 compute. Float compute on int8 rows leaves it false and fills inv
    // instead, so callers test quantized first, then inv, and otherwise use f.
    bool quantized = false;
    const std::int8_t* q = nullptr;  // into the mapping, or into q_store
    std::vector<std::int8_t> q_store;
    // Factor from float to int8, one per row once convert returns, even if the file holds a single
    // value.
    std::vector<float> scale;
    std::vector<float> f;
    std::vector<float> inv;  // float compute on int8 rows read in place
  };

  // Chooses among three results: int8 rows with scales, int8 rows with reciprocal scales for float
  // compute, or plain floats. The shape is checked first because the in-place cases hand on a bare
  // pointer without any size.
  Converted convert(const Variable& w, int rows, int cols) {
    check_shape(w, {rows, cols});
    Converted c;
    if (m_.compute_type == ComputeType::int8) {
      c.quantized = true;
      if (w.dtype == DType::i8) {
        const Variable& s = need(w.name + "_scale");
        c.scale = float_values(s);
        // A single scale is repeated for each row, since later code indexes scales by row.
        if (c.scale.size() == 1 && rows != 1) c.scale.assign(static_cast<std::size_t>(rows), c.scale[0]);
        if (c.scale.size() != static_cast<std::size_t>(rows))
          throw std::runtime_error("variable " + s.name + " has shape " + s.shape_string() + ", expected [" +
                                   std::to_string(rows) + "]");
        // Written as !(v > 0) so that NaN is refused too. A zero would turn into an infinite
        // reciprocal in the embedding lookup.
        for (float v : c.scale)
          if (!(v > 0) || !std::isfinite(v))
            throw std::runtime_error("variable " + s.name + " holds a scale that is not a positive finite number");
        // No copy: the rows stay in the file's data, so they are valid for as long as the
        // ModelFile lives.
        c.q = reinterpret_cast<const std::int8_t*>(w.data);
      } else {
        // Float and int16 weights take the same way: to float32 first, then to int8 with fresh
        // per-row scales. An int16 file's own scales are used up in the first step.
        quantize(w.name, weight_as_float(w, rows, cols), rows, cols, c.q_store, c.scale);
        c.q = c.q_store.data();
      }
    } else if (w.dtype == DType::i8) {
      // Dequantised on the fly by the kernels and the embedding lookup, to
      // the same floats as a converted copy, without the copy.
      const Variable* s = opt(w.name + "_scale");
      if (!s) throw std::runtime_error("int8 weight " + w.name + " has no " + w.name + "_scale");
      std::vector<float> scales = float_values(*s);
      if (scales.size() != 1 && scales.size() != static_cast<std::size_t>(rows))
        throw std::runtime_error("variable " + s->name + " has shape " + s->shape_string() + ", expected [" +
                                 std::to_string(rows) + "] or a scalar");
      c.inv.resize(static_cast<std::size_t>(rows));
      // Expanded to one reciprocal per row even for a scalar scale, so kernels and lookup can
      // index by row.
      for (int r = 0; r < rows; ++r) c.inv[r] = 1.0f / scales[scales.size() == 1 ? 0 : static_cast<std::size_t>(r)];
      c.q = reinterpret_cast<const std::int8_t*>(w.data);
    } else {
      c.f = weight_as_float(w, rows, cols);
    }
    return c;
  }

  // Loads weight and optional bias of one layer as an out × in matrix, one row per output. A
  // negative out means that the file decides the number of rows.
  LinearWeights linear(const std::string& scope, int out, int in) {
    const Variable& w = need(scope + "/weight");
    // Used where the size is known from the file alone, the inner feed-forward size and the output
    // layer. The rank is tested here because shape[0] is read before convert checks the shape.
    if (out < 0) {
      if (w.shape.size() != 2) throw std::runtime_error("variable " + w.name + " has shape " + w.shape_string() + ", expected a matrix");
      out = static_cast<int>(w.shape[0]);
    }
    LinearWeights l;
    l.out = out;
    l.in = in;
    Converted c = convert(w, out, in);
    l.quantized = c.quantized;
    if (c.quantized) {
      // Rows stored as int8 are read in place from the mapping where the
      // kernels allow it; quantised ones live in q_store.
      l.q_store = std::move(c.q_store);
      // The address is taken after the move, from the vector that now owns the rows. An empty
      // q_store means the rows were not quantised here and are the file's own.
      l.w8 = kernels::PackedS8::view(l.q_store.empty() ? c.q : l.q_store.data(), out, in);
      l.scale = std::move(c.scale);
    } else if (!c.inv.empty()) {
      // Moved into l before its address is passed on: c dies when this function returns, and the
      // view needs the reciprocals later.
      l.inv_scale = std::move(c.inv);
      l.wf = kernels::PackedF32::view_s8(c.q, l.inv_scale.data(), out, in);
    } else {
      l.wf = kernels::PackedF32::pack(c.f.data(), out, in);
    }
    if (const Variable* b = opt(scope + "/bias")) {
      check_shape(*b, {out});
      l.bias = float_values(*b);
    }
    return l;
  }

  // An optional norm that is absent comes back with empty gamma and beta. Its beta is not looked
  // up in that case, so a beta without a gamma stays untaken and fails the load at the end.
  LayerNormWeights norm(const std::string& scope, int d, bool required) {
    LayerNormWeights n;
    const Variable* g = opt(scope + "/gamma");
    if (!g) {
      if (required) throw std::runtime_error("model.bin lacks the variable " + scope + "/gamma");
      return n;
    }
    check_shape(*g, {d});
    const Variable* b = opt(scope + "/beta");
    if (!b) throw std::runtime_error("layer norm " + scope + " has no beta (RMS normalisation is not supported)");
    check_shape(*b, {d});
    n.gamma = float_values(*g);
    n.beta = float_values(*b);
    // Comes from config.json when given there; files before binary version 6 do not set it during
    // the load and get 1e-5.
    n.eps = m_.config.layer_norm_epsilon.value_or(1e-5f);
    return n;
  }

  EmbeddingWeights embedding(const Variable& w, int d) {
    if (w.shape.size() != 2) throw std::runtime_error("variable " + w.name + " has shape " + w.shape_string() + ", expected a matrix");
    const int rows = static_cast<int>(w.shape[0]);
    Converted c = convert(w, rows, d);
    EmbeddingWeights e;
    e.rows = rows;
    e.cols = d;
    // Wider than Converted::quantized: here it says that the rows are int8, whatever the compute
    // type, because lookup reads q and inv_scale in both cases.
    e.quantized = c.quantized || !c.inv.empty();
    if (c.quantized) {
      e.q_store = std::move(c.q_store);
      e.q = e.q_store.empty() ? c.q : e.q_store.data();
      e.inv_scale.resize(c.scale.size());
      // The lookup multiplies, so the float-to-int8 factor is inverted once here: 254 becomes
      // about 0.00394.
      for (std::size_t i = 0; i < c.scale.size(); ++i) e.inv_scale[i] = 1.0f / c.scale[i];
    } else if (!c.inv.empty()) {
      // Float compute on int8 rows: the lookup gives (float)q · inv, the dequantised row.
      e.q = c.q;
      e.inv_scale = std::move(c.inv);
    } else {
      e.f = std::move(c.f);
    }
    return e;
  }

  StackOptions stack_options(const std::string& side, int d) {
    StackOptions o;
    const std::string& spec = f_.spec_name();
    // A default for files without num_heads; a stored value replaces it on the next line.
    o.heads = spec == "TransformerBig" ? 16 : 8;
    if (const Variable* v = attr(side, "num_heads")) o.heads = static_cast<int>(v->scalar());
    // heads < 1 is tested first, which keeps the remainder from dividing by zero. Later code
    // relies on d / heads being exact, for example 512 / 8 = 64.
    if (o.heads < 1 || d % o.heads != 0)
      throw std::runtime_error(side + ": " + std::to_string(o.heads) + " heads do not divide the model dimension " +
                               std::to_string(d));
    if (const Variable* v = attr(side, "pre_norm")) o.pre_norm = v->scalar() != 0;
    if (const Variable* v = attr(side, "activation")) {
      const int a = static_cast<int>(v->scalar());
      // The range is checked before the cast so that no value outside the known codes becomes an
      // Activation.
      if (a < 0 || a > 6) throw std::runtime_error(side + ": unsupported activation code " + std::to_string(a));
      o.activation = static_cast<ops::Activation>(a);
    }
    const float sqrt_d = std::sqrt(static_cast<float>(d));
    const Variable* s = attr(side, "scale_embeddings");
    if (!s) s = opt(side + "/embeddings/multiply_by_sqrt_depth");
    // The type decides the meaning. A float is the factor itself; an integer is a yes/no flag for
    // sqrt(d). For d = 512 a float 1 gives 1, an integer 1 gives about 22.63, and a missing
    // variable also gives 22.63.
    if (!s) {
      o.embedding_scale = sqrt_d;
    } else if (s->dtype == DType::f32 || s->dtype == DType::f16 || s->dtype == DType::bf16) {
      o.embedding_scale = static_cast<float>(s->scalar());
    } else {
      o.embedding_scale = s->scalar() != 0 ? sqrt_d : 1.0f;
    }
    if (side == "decoder")
      if (const Variable* v = opt("decoder/start_from_zero_embedding")) o.start_from_zero_embedding = v->scalar() != 0;
    return o;
  }

  // A table in the file comes first, even for a relative-position model. Without one, relative
  // models get no positions and the others get the generated sine table.
  PositionTable positions(const std::string& side, int d, bool relative) {
    PositionTable p;
    p.cols = d;
    const Variable* v = opt(side + "/position_encodings/encodings");
    if (!v && relative) {
      // Relative-position models carry their positions in the attention.
      p.none = true;
    } else if (v) {
      if (v->shape.size() != 2 || v->shape[1] != static_cast<std::uint32_t>(d))
        throw std::runtime_error("variable " + v->name + " has shape " + v->shape_string() + ", expected [rows, " +
                                 std::to_string(d) + "]");
      p.rows = static_cast<int>(v->shape[0]);
      // A float32 table is used in place: only the rows a call reaches are ever read.
      if (v->dtype == DType::f32)
        p.stored = v->data;
      else
        p.table = float_values(*v);
    } else {
      p.generated = true;
      // cols and generated must be set before this call, as ensure returns at once for a table not
      // marked generated. It can be called again later for longer inputs.
      p.ensure(512);
    }
    return p;
  }

  // relative_position_keys/values of one self-attention, when present.
  RelativePositions relative(const std::string& scope, int dh) {
    RelativePositions r;
    const Variable* k = opt(scope + "/relative_position_keys");
    const Variable* v = opt(scope + "/relative_position_values");
    // Both tables or neither: with neither, the default result stands for plain attention, and one
    // alone is an error.
    if (!k && !v) return r;
    if (!k || !v)
      throw std::runtime_error(scope + " has " + (k ? "relative_position_keys" : "relative_position_values") +
                               " without " + (k ? "relative_position_values" : "relative_position_keys"));
    for (const Variable* t : {k, v})
      if (t->shape.size() != 2 || t->shape[1] != static_cast<std::uint32_t>(dh) || t->shape[0] % 2 != 1 ||
          t->shape[0] > (1u << 20))
        throw std::runtime_error("variable " + t->name + " has shape " + t->shape_string() +
                                 ", expected [2 * max_distance + 1, " + std::to_string(dh) + "]");
    if (k->shape[0] != v->shape[0])
      throw std::runtime_error("variables " + k->name + " and " + v->name + " have different shapes");
    // The row count was checked to be odd, 2 · max_distance + 1, so integer division recovers the
    // distance: 41 rows give 20.
    r.max_distance = static_cast<int>(k->shape[0] / 2);
    r.dh = dh;
    r.keys = float_values(*k);
    r.values = float_values(*v);
    return r;
  }

  // Attributes whose values we accept but do not need.
  void accept_informational() {
    // The values are dropped; taking the names is what keeps the final check from rejecting the
    // model.
    for (const char* n : {"encoder/multi_query_attention", "encoder/embeddings_merge", "decoder/alignment_layer",
                          "decoder/alignment_heads", "embeddings_merge", "alignment_layer", "alignment_heads"})
      opt(n);
    for (const char* n : {"decoder/alibi", "decoder/alibi_use_positive_positions", "decoder/scale_alibi",
                          "encoder/multi_query", "decoder/multi_query"}) {
      // These change the computation, so they pass only when absent or zero.
      if (const Variable* v = opt(n))
        if (v->scalar() != 0) throw std::runtime_error(std::string("unsupported model option ") + n);
    }
  }

 private:
  ModelFile& f_;
  Model& m_;
};

Config config_from_json(const stdfs::path& path) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(read_text(path));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(path.string() + " is not valid JSON: " + e.what());
  }
  if (!j.is_object()) throw std::runtime_error(path.string() + " is not a JSON object");
  Config c;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
      throw std::runtime_error(path.string() + ": \"" + key + "\" must be a string");
    return it->get<std::string>();
  };
  // Absent and null both mean false, but a wrong type such as "true" in quotes throws instead of
  // being ignored.
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw std::runtime_error(path.string() + ": \"" + key + "\" must be true or false");
    return it->get<bool>();
  };
  c.unk_token = str("unk_token");
  c.bos_token = str("bos_token");
  c.eos_token = str("eos_token");
  auto ds = j.find("decoder_start_token");
  if (ds == j.end()) {
    c.decoder_start_token = c.bos_token;  // the converters always write it; start from BOS when absent
  } else if (ds->is_null()) {
    // Null leaves no fixed start token, the same state that user_decoder_start_tokens gives in
    // files before binary version 6.
    c.decoder_start_token.reset();
  } else if (ds->is_string()) {
    c.decoder_start_token = ds->get<std::string>();
  } else {
    throw std::runtime_error(path.string() + ": \"decoder_start_token\" must be a string or null");
  }
  c.add_source_bos = flag("add_source_bos");
  c.add_source_eos = flag("add_source_eos");
  auto eps = j.find("layer_norm_epsilon");
  if (eps != j.end() && !eps->is_null()) {
    if (!eps->is_number()) throw std::runtime_error(path.string() + ": \"layer_norm_epsilon\" must be a number or null");
    c.layer_norm_epsilon = eps->get<float>();
  }
  for (const char* key : {"quantization_type", "quantization_bits", "quantization_group_size"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null())
      throw std::runtime_error(path.string() + ": \"" + key + "\" (4-bit quantisation) is not supported");
  }
  return c;
}

// With both files present the .json one wins. Absence is not an error here, since the caller tries
// several names.
std::optional<stdfs::path> find_vocab(const stdfs::path& dir, const std::string& base) {
  for (const char* ext : {".json", ".txt"}) {
    stdfs::path p = dir / (base + ext);
    if (stdfs::exists(p)) return p;
  }
  return std::nullopt;
}

// The first of these weights that exists speaks for the whole file. It uses find, not take,
// because the Loader takes the same weights later.
DType stored_weight_type(const ModelFile& f) {
  for (const char* n : {"decoder/layer_0/self_attention/linear_0/weight", "decoder/projection/weight",
                        "decoder/embeddings/weight"})
    if (const Variable* v = f.find(n)) return v->dtype;
  return DType::f32;
}

}  // namespace

std::unique_ptr<Model> Model::load(const std::string& dir_str, const std::string& compute_type) {
  const stdfs::path dir = platform::path_from_utf8(dir_str);
  const stdfs::path bin = dir / "model.bin";
  if (!stdfs::is_regular_file(bin)) throw std::runtime_error("no model.bin in " + dir_str);
  auto model = std::make_unique<Model>();
  Model& m = *model;
  // The Model owns the file because weights and position tables may point into its data after the
  // load.
  m.file = std::make_unique<ModelFile>(platform::path_to_utf8(bin));
  ModelFile& f = *m.file;
  m.binary_version = f.binary_version();
  m.round_quantization = f.binary_version() >= 5;

  const std::string& spec = f.spec_name();
  if (!(spec.empty() || spec == "TransformerBase" || spec == "TransformerBig" || spec == "TransformerSpec"))
    throw std::runtime_error("unsupported model type \"" + spec + "\" (only Transformer encoder-decoder models run)");
  if (spec == "TransformerSpec" && f.spec_revision() > 7)
    throw std::runtime_error("unsupported spec revision " + std::to_string(f.spec_revision()) + " (newest known: 7)");

  // Must precede the first conversion; convert branches on it.
  m.compute_type = resolve_compute_type(compute_type, stored_weight_type(f));
  Loader L(f, m);

  // Configuration: config.json from binary version 6, attributes before.
  if (f.binary_version() >= 6) {
    const stdfs::path cfg = dir / "config.json";
    if (!stdfs::is_regular_file(cfg)) throw std::runtime_error("no config.json in " + dir_str + " (binary version 6)");
    m.config = config_from_json(cfg);
  } else {
    auto s = [&](const char* n, const char* def) {
      const Variable* v = L.opt(n);
      return v ? v->as_string() : std::string(def);
    };
    auto flag = [&](const char* n, bool def) {
      const Variable* v = L.opt(n);
      return v ? v->scalar() != 0 : def;
    };
    m.config.unk_token = s("unk_token", "<unk>");
    m.config.bos_token = s("bos_token", "<s>");
    m.config.eos_token = s("eos_token", "</s>");
    m.config.add_source_bos = flag("with_source_bos", false);
    m.config.add_source_eos = flag("with_source_eos", false);
    const bool user_start = flag("user_decoder_start_tokens", false);
    const bool target_bos = flag("with_target_bos", true);
    // Without a start token from the user, the decoder starts from BOS or, if with_target_bos is
    // false, from EOS.
    if (user_start) m.config.decoder_start_token.reset();
    else m.config.decoder_start_token = target_bos ? m.config.bos_token : m.config.eos_token;
  }

  // Vocabularies: the files are found here, and read on their own thread
  // while the weights are packed.
  std::optional<stdfs::path> target_path, source_path;
  // With a shared file source_path stays empty, which tells the thread below to copy the target
  // vocabulary for the source side.
  if (auto shared = find_vocab(dir, "shared_vocabulary")) {
    target_path = shared;
  } else {
    target_path = find_vocab(dir, "target_vocabulary");
    if (!target_path) throw std::runtime_error("no shared_vocabulary or target_vocabulary file in " + dir_str);
    source_path = find_vocab(dir, "source_vocabulary");
    if (!source_path) {
      source_path = find_vocab(dir, "source_1_vocabulary");
      if (source_path && find_vocab(dir, "source_2_vocabulary"))
        throw std::runtime_error("models with several source vocabularies (source features) are not supported");
    }
    if (!source_path) throw std::runtime_error("no source vocabulary file in " + dir_str);
  }
  // The thread gets its own copies of the paths and the unknown token and touches neither the
  // Model nor the file, so the weights can be loaded beside it without a lock. The unknown token
  // must already be configured at this point.
  auto vocabularies = std::async(std::launch::async, [target = platform::path_to_utf8(*target_path),
                                                      source = source_path ? platform::path_to_utf8(*source_path) : std::string(),
                                                      unk = m.config.unk_token] {
    Vocabulary t = Vocabulary::load(target, unk);
    Vocabulary s = source.empty() ? t : Vocabulary::load(source, unk);
    return std::make_pair(std::move(t), std::move(s));
  });

  try {
    // Source embeddings (one feature), which also give the model dimension.
    const Variable* src_emb = L.opt("encoder/embeddings/weight");
    if (!src_emb) src_emb = L.opt("encoder/embeddings_0/weight");
    if (!src_emb) throw std::runtime_error("model.bin lacks the encoder embeddings");
    if (f.find("encoder/embeddings_1/weight"))
      throw std::runtime_error("models with several source embeddings (source features) are not supported");
    if (src_emb->shape.size() != 2 || src_emb->shape[0] == 0 || src_emb->shape[1] == 0)
      throw std::runtime_error("variable " + src_emb->name + " has shape " + src_emb->shape_string() +
                               ", expected [vocabulary, d_model]");
    // The width of the source embeddings sets d; the shapes loaded from here on are checked
    // against it.
    const int d = static_cast<int>(src_emb->shape[1]);
    m.d_model = d;
    if (d > (1 << 16)) throw std::runtime_error("model dimension " + std::to_string(d) + " is too large");
    m.source_embedding = L.embedding(*src_emb, d);
    const Variable& tgt_emb = L.need("decoder/embeddings/weight");
    m.target_embedding = L.embedding(tgt_emb, d);

    // Needed before the layers, whose relative-position tables are sized by the head count.
    m.encoder_options = L.stack_options("encoder", d);
    m.decoder_options = L.stack_options("decoder", d);
    // Models trained with relative positions have tables in each self-attention.
    const bool enc_relative = f.find("encoder/layer_0/self_attention/relative_position_keys") ||
                              f.find("encoder/layer_0/self_attention/relative_position_values");
    const bool dec_relative = f.find("decoder/layer_0/self_attention/relative_position_keys") ||
                              f.find("decoder/layer_0/self_attention/relative_position_values");
    m.source_positions = L.positions("encoder", d, enc_relative);
    m.target_positions = L.positions("decoder", d, dec_relative);
    m.encoder_embedding_norm = L.norm("encoder/layernorm_embedding", d, false);
    m.decoder_embedding_norm = L.norm("decoder/layernorm_embedding", d, false);

    // Counts up to the first gap without taking anything. Layers behind a gap are not loaded, and
    // the untaken check then refuses the model.
    auto count_layers = [&](const std::string& side) {
      int n = 0;
      while (f.find(side + "/layer_" + std::to_string(n) + "/self_attention/linear_0/weight")) ++n;
      return n;
    };
    const int enc_layers = count_layers("encoder"), dec_layers = count_layers("decoder");
    if (dec_layers == 0) throw std::runtime_error("model.bin has no decoder layers");
    // Blocks that encoder and decoder layers share, in the file's order.
    auto self_attention = [&](const std::string& p) {
      AttentionWeights a;
      a.norm = L.norm(p + "/self_attention/layer_norm", d, true);
      a.in = L.linear(p + "/self_attention/linear_0", 3 * d, d);
      a.out = L.linear(p + "/self_attention/linear_1", d, d);
      // The head count comes from the side the path begins with. With d = 512 and 8 heads the
      // tables must be 64 wide.
      const StackOptions& o = p.rfind("encoder", 0) == 0 ? m.encoder_options : m.decoder_options;
      a.relative = L.relative(p + "/self_attention", d / o.heads);
      return a;
    };
    auto ffn = [&](const std::string& p) {
      FeedForwardWeights f;
      f.norm = L.norm(p + "/ffn/layer_norm", d, true);
      f.in = L.linear(p + "/ffn/linear_0", -1, d);
      // linear_1 must have as many columns as linear_0 has rows, so linear_0 has to be loaded
      // first. The local f hides the ModelFile of that name.
      f.out = L.linear(p + "/ffn/linear_1", d, f.in.out);
      return f;
    };
    for (int i = 0; i < enc_layers; ++i) {
      const std::string p = "encoder/layer_" + std::to_string(i);
      EncoderLayerWeights l;
      l.self_attention = self_attention(p);
      l.ffn = ffn(p);
      m.encoder_layers.push_back(std::move(l));
    }
    for (int i = 0; i < dec_layers; ++i) {
      const std::string p = "decoder/layer_" + std::to_string(i);
      DecoderLayerWeights l;
      l.self_attention = self_attention(p);
      l.attention.norm = L.norm(p + "/attention/layer_norm", d, true);
      l.attention.in = L.linear(p + "/attention/linear_0", d, d);
      l.attention.kv = L.linear(p + "/attention/linear_1", 2 * d, d);
      l.attention.out = L.linear(p + "/attention/linear_2", d, d);
      l.ffn = ffn(p);
      m.decoder_layers.push_back(std::move(l));
    }
    m.encoder_norm = L.norm("encoder/layer_norm", d, false);
    m.decoder_norm = L.norm("decoder/layer_norm", d, false);
    m.projection = L.linear("decoder/projection", -1, d);
    L.accept_informational();
  } catch (...) {
    // get() waits for the thread and rethrows its error, which then replaces the weight error. If
    // the vocabularies were read without error, the throw below passes the original on.
    vocabularies.get();  // a vocabulary error comes first, as when the files were read before the weights
    throw;
  }
  // Blocks until the thread is done and throws here if a vocabulary could not be read. Until now
  // the Model's vocabularies were unset, so the size checks have to follow.
  std::tie(m.target_vocab, m.source_vocab) = vocabularies.get();

  // Shapes against the vocabularies.
  if (m.source_vocab.size() != m.source_embedding.rows)
    throw std::runtime_error("the source vocabulary has " + std::to_string(m.source_vocab.size()) +
                             " tokens but the encoder embeddings have " + std::to_string(m.source_embedding.rows) + " rows");
  // Token ids index embedding rows directly, so equal counts keep each vocabulary id within the
  // table.
  if (m.target_vocab.size() != m.target_embedding.rows)
    throw std::runtime_error("the target vocabulary has " + std::to_string(m.target_vocab.size()) +
                             " tokens but the decoder embeddings have " + std::to_string(m.target_embedding.rows) + " rows");
  if (m.target_vocab.size() != m.projection.out)
    throw std::runtime_error("the target vocabulary has " + std::to_string(m.target_vocab.size()) +
                             " tokens but the output layer has " + std::to_string(m.projection.out) + " rows");
  // A model without a fixed start token skips this check.
  if (m.config.decoder_start_token && !m.target_vocab.contains(*m.config.decoder_start_token))
    throw std::runtime_error("the decoder start token " + *m.config.decoder_start_token +
                             " is not in the target vocabulary");

  // Anything left over is an option this runtime does not implement.
  std::vector<std::string> rest = f.untaken();
  if (!rest.empty()) {
    std::string list;
    // Names at most eight variables, so an entirely foreign model still gives a readable message.
    for (std::size_t i = 0; i < rest.size() && i < 8; ++i) list += (i ? ", " : "") + rest[i];
    if (rest.size() > 8) list += ", ...";
    throw std::runtime_error("unsupported model: model.bin holds variables this runtime does not use (" + list + ")");
  }
  // What was read may mix the old file with the new.
  if (f.changed()) throw ModelFileChanged("model.bin in " + dir_str + " changed while it was being loaded");
  return model;
}

}  // namespace zemo::nmt
