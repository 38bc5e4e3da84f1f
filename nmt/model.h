// A loaded model: configuration, vocabularies and the weights of the
// Transformer encoder–decoder, validated and converted for one compute type.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nmt/kernels/gemm.h"
#include "nmt/model_file.h"
#include "nmt/ops.h"
#include "nmt/vocabulary.h"

namespace zemo::nmt {

enum class ComputeType { int8, float32 };

// "int8", "int8_float32", "int8_float16", "int8_bfloat16", "int16", "float32",
// "float16", "bfloat16", "default", "auto" → what the CPU runs. Throws for
// anything else.
ComputeType resolve_compute_type(const std::string& requested, DType stored_weight_type);

struct LinearWeights {
  int out = 0, in = 0;
  bool quantized = false;
  kernels::PackedS8 w8;                // may read the mapping or q_store in place
  std::vector<std::int8_t> q_store;    // rows quantised at load (float weights, int8 compute)
  std::vector<float> scale;  // per output row (int8)
  kernels::PackedF32 wf;                // float rows, or int8 rows read in place with inv_scale
  std::vector<float> inv_scale;         // float compute on int8 rows: 1 / scale per row
  std::vector<float> bias;   // empty: no bias
};

struct LayerNormWeights {
  std::vector<float> gamma, beta;  // beta empty: none (not used by our models)
  float eps = 1e-5f;
  bool present() const { return !gamma.empty(); }
};

struct EmbeddingWeights {
  int rows = 0, cols = 0;
  bool quantized = false;
  const std::int8_t* q = nullptr;     // rows×cols, into the mapping or q_store
  std::vector<std::int8_t> q_store;
  std::vector<float> inv_scale;       // fl(1/scale) per row
  std::vector<float> f;               // float rows
  // Writes row `id` times `mul` to out.
  void lookup(int id, float mul, float* out) const;
};

// Relative position tables of a self-attention ([2·max_distance + 1, dh]
// each, float32 in both compute types): the key and value terms for a
// clipped key−query distance.
struct RelativePositions {
  int max_distance = -1;  // negative: none
  int dh = 0;
  std::vector<float> keys, values;
  bool present() const { return max_distance >= 0; }
  // Row of the tables for a key `distance` positions after the query.
  int row(int distance) const {
    return (distance < -max_distance ? -max_distance : distance > max_distance ? max_distance : distance) +
           max_distance;
  }
};

struct AttentionWeights {
  LayerNormWeights norm;
  RelativePositions relative;  // self-attention only, optional
  LinearWeights in;    // self: fused QKV [3d, d]; cross: Q [d, d]
  LinearWeights kv;    // cross only: fused KV over the memory [2d, d]
  LinearWeights out;
};

struct FeedForwardWeights {
  LayerNormWeights norm;
  LinearWeights in, out;
};

struct EncoderLayerWeights {
  AttentionWeights self_attention;
  FeedForwardWeights ffn;
};

struct DecoderLayerWeights {
  AttentionWeights self_attention, attention;
  FeedForwardWeights ffn;
};

struct StackOptions {
  int heads = 8;
  bool pre_norm = true;
  ops::Activation activation = ops::Activation::relu;
  float embedding_scale = 1.0f;  // 1 = none
  bool start_from_zero_embedding = false;
};

// Position table: stored rows, or sinusoids generated on demand (positions
// counted from 1, sin half then cos half).
struct PositionTable {
  bool none = false;       // relative-position models add nothing
  bool generated = false;
  int rows = 0, cols = 0;  // stored rows; for generated tables the rows computed so far
  std::vector<float> table;               // generated or converted rows
  const std::uint8_t* stored = nullptr;   // else float32 rows read in place from the mapping (unaligned)
  void ensure(int n);  // generated: grow to at least n rows
  // x[0, cols) += row i.
  void add_row(int i, float* x) const {
    if (stored) {
      const std::uint8_t* r = stored + static_cast<std::size_t>(i) * cols * sizeof(float);
      for (int j = 0; j < cols; ++j) {
        float v;
        std::memcpy(&v, r + j * sizeof(float), sizeof(float));
        x[j] += v;
      }
    } else {
      const float* r = table.data() + static_cast<std::size_t>(i) * cols;
      for (int j = 0; j < cols; ++j) x[j] += r[j];
    }
  }
};

struct Config {
  std::string unk_token = "<unk>", bos_token = "<s>", eos_token = "</s>";
  std::optional<std::string> decoder_start_token = std::string("<s>");
  bool add_source_bos = false, add_source_eos = false;
  std::optional<float> layer_norm_epsilon;
};

class Model {
 public:
  // Loads `dir` for `compute_type` (see resolve_compute_type). Throws
  // std::runtime_error naming whatever is missing, malformed or unsupported.
  static std::unique_ptr<Model> load(const std::string& dir, const std::string& compute_type);

  ComputeType compute_type = ComputeType::int8;
  std::uint32_t binary_version = 0;
  bool round_quantization = true;  // binary version ≥ 5: round before cast
  Config config;
  Vocabulary source_vocab, target_vocab;
  int d_model = 0;

  EmbeddingWeights source_embedding, target_embedding;
  PositionTable source_positions, target_positions;
  StackOptions encoder_options, decoder_options;
  LayerNormWeights encoder_embedding_norm, decoder_embedding_norm;  // layernorm_embedding, optional
  std::vector<EncoderLayerWeights> encoder_layers;
  std::vector<DecoderLayerWeights> decoder_layers;
  LayerNormWeights encoder_norm, decoder_norm;  // final norms, optional
  LinearWeights projection;

  // Kept alive: int8 embeddings point into the mapping.
  std::unique_ptr<ModelFile> file;
};

}  // namespace zemo::nmt
