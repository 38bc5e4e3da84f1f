// Forward passes of the encoder and of one incremental decoder step, on
// buffers that persist between calls (they only grow, at the start of a
// batch or when a longer hypothesis needs more cache steps).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "nmt/model.h"

namespace zemo::nmt {

// Time spent in GEMM calls while `enabled` (process-wide; benchmarks only).
// Decoder counters for the roofline figures: time in decoder steps, in
// their GEMMs, multiply-adds and weight bytes those GEMMs read.
namespace profile {
extern bool enabled;
extern double gemm_seconds;
extern double decoder_seconds, decoder_gemm_seconds;
extern long long decoder_steps, decoder_macs, decoder_weight_bytes;

// Wall time of the work around the GEMMs of a decoding step, part by part
// (on the calling thread, so a part run on the pool counts once). The
// GEMMs themselves are not in any part; `beam` is the search's own work
// between steps (candidate selection, finishing, reordering the cache).
enum Part : int { embedding, norm_quantize, epilogue, self_attention, cross_attention, beam, part_count };
extern const char* const part_names[part_count];
extern double part_seconds[part_count];

// Adds its lifetime to part_seconds[part] while profiling is on (and, for a
// decoder part, inside a decoding step).
class PartTimer {
 public:
  explicit PartTimer(Part part);
  ~PartTimer();
  PartTimer(const PartTimer&) = delete;
  PartTimer& operator=(const PartTimer&) = delete;

 private:
  Part part_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};
}  // namespace profile

// Scratch space of the linear layers and attention.
struct Scratch {
  std::vector<std::uint8_t> q8;
  std::vector<float> a_scale;
  std::vector<std::int32_t> acc;
  std::vector<float> scores;
  std::vector<const float*> keys, values;
};

// y = x·Wᵀ + b (+ activation) (+ residual). y must not alias x, nor the
// residual except for int8 weights with no activation or ReLU (the residual
// is then added in place). `round`: the quantisation rule of binary version ≥ 5.
void run_linear(const LinearWeights& w, const float* x, int m, float* y, Scratch& s, bool round,
                ops::Activation act = ops::Activation::none, const float* residual = nullptr);

class Encoder {
 public:
  explicit Encoder(const Model& model) : model_(model) {}
  // Encodes the sentences (ids per sentence, none empty) into `memory`
  // [Σ lengths, d], sentence after sentence.
  void encode(const std::vector<std::vector<int>>& ids, std::vector<float>& memory);

 private:
  const Model& model_;
  std::vector<float> x_, h_, t_, qkv_, ctx_, ffn_;
  Scratch s_;
};

class Decoder {
 public:
  explicit Decoder(const Model& model) : model_(model) {}

  // Prepares a batch: `memory` from Encoder::encode with the per-sentence
  // offsets/lengths (in rows), `rows` physical hypothesis rows and at most
  // `max_steps` steps. Computes the cross-attention keys/values once.
  void start(const float* memory, const std::vector<int>& offsets, const std::vector<int>& lengths, int rows,
             int max_steps);

  // Step t for m hypotheses: physical row, sentence and input token of each.
  // Writes log-probabilities (or logits) [m, V] to `out`.
  void step(int t, int m, const int* phys, const int* sentence, const int* tokens, float* out);

  // After step t: for i < n, row dst[i] continues the history of src[i]
  // (the cache entries of steps 0..t). Entries may overlap.
  void reorder(int t, int n, const int* dst, const int* src);

  int vocabulary_size() const { return model_.projection.out; }

 private:
  void run_step(int t, int m, const int* phys, const int* sentence, const int* tokens, float* out);
  void ensure_steps(int steps);
  const float* key(int layer, int step, int row) const {
    return k_[layer].data() + (static_cast<std::size_t>(step) * rows_ + row) * model_.d_model;
  }

  const Model& model_;
  int rows_ = 0, max_steps_ = 0, cap_steps_ = 0, longest_ = 0;
  std::vector<int> offsets_, lengths_;
  std::vector<std::vector<float>> k_, v_;        // per layer [step][row][d]
  std::vector<std::vector<float>> mem_kv_;       // per layer [Σ src, 2d]
  std::vector<int> hist_, hist_tmp_;
  std::vector<int> group_start_;                 // first row of each sentence in a step             // [row][max_steps]: physical row holding step τ
  std::vector<float> x_, h_, t_, qkv_, q_, ctx_, ffn_;
  Scratch s_;
};

}  // namespace zemo::nmt
