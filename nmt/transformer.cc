/*
 * Runs the encoder and decoder stacks of a transformer on row-major float matrices, with linear
 * layers computed as int8 or float products. Encoder::encode packs the tokens of all sentences
 * into one matrix without padding and attends within each sentence's slice. Decoder::start
 * projects that memory once per layer into cross-attention keys and values and sizes the buffers
 * for a batch. Then step runs for t = 0, 1, 2 and so on, with reorder between steps to record
 * which cached rows a hypothesis descends from. Both classes keep their work buffers as members,
 * so one object must not run two calls at once.
 */
#include "nmt/transformer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>


namespace zemo::nmt {

namespace profile {
// The counters below are plain globals updated without a lock; the timers here are therefore
// created outside the functions handed to parallel_for.
bool enabled = false;
double gemm_seconds = 0;
double decoder_seconds = 0, decoder_gemm_seconds = 0;
long long decoder_steps = 0, decoder_macs = 0, decoder_weight_bytes = 0;
const char* const part_names[part_count] = {"embedding",       "norm_quantize",   "epilogue",
                                            "self_attention",  "cross_attention", "beam"};
double part_seconds[part_count] = {};
}  // namespace profile

namespace {
bool t_in_decoder = false;  // inside Decoder::step (the caller's thread; GEMMs are timed there)
}  // namespace

namespace profile {
// run_norm_linear also serves the encoder, so parts count only inside a decoder step; beam is
// exempt from that test. The decision is stored in on_, so the destructor cannot read an unset
// start_ if enabled changes meanwhile.
PartTimer::PartTimer(Part part) : part_(part), on_(enabled && (t_in_decoder || part == beam)) {
  if (on_) start_ = std::chrono::steady_clock::now();
}
PartTimer::~PartTimer() {
  if (on_) part_seconds[part_] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}
}  // namespace profile

namespace {

// Adds the lifetime of its scope to the overall product time, and also to the decoder's share
// while a step is running. Callers use a narrow block so that dequantisation or bias work after
// the product is not included.
class GemmTimer {
 public:
  GemmTimer() : on_(profile::enabled) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~GemmTimer() {
    if (!on_) return;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    profile::gemm_seconds += s;
    if (t_in_decoder) profile::decoder_gemm_seconds += s;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// Work of one linear layer of a decoder step, for the roofline counters.
void count_linear(const LinearWeights& w, int m) {
  if (!profile::enabled || !t_in_decoder) return;
  profile::decoder_macs += static_cast<long long>(m) * w.out * w.in;
  // Weight bytes are counted once per call, whatever m is, while multiply-adds scale with m. With
  // m = 4, in = 512 and out = 2048 this adds 4,194,304 multiply-adds and 1,048,576 bytes at one
  // byte per weight, or 4,194,304 bytes at four.
  profile::decoder_weight_bytes += static_cast<long long>(w.out) * w.in * (w.quantized || !w.inv_scale.empty() ? 1 : 4);
}

// Never shrinks, so v.size() may exceed the current need and must not be used as a row count.
// Growth may move the storage, which invalidates pointers taken earlier from the same vector.
template <typename T>
T* grow(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

void add_positions(const PositionTable& pe, int position, float* x) {
  if (pe.none) return;
  // Positions count from 0: a table of 512 rows accepts 511 and throws at 512, before x is
  // changed.
  if (position >= pe.rows)
    throw std::runtime_error("position " + std::to_string(position) + " is beyond the position table (" +
                             std::to_string(pe.rows) + " rows)");
  pe.add_row(position, x);
}

// Row-wise work below this many rows stays on the calling thread (a pool
// round trip costs more than it saves); above, it is split in chunks of
// kRowGrain rows.
constexpr int kParallelRows = 16;
constexpr int kRowGrain = 8;

// fn receives a half-open row range and may run on several threads at once, so it must write only
// to data belonging to its own rows. With 15 rows it is called once, as fn(0, 15).
template <class F>
void for_rows(int rows, F&& fn) {
  if (rows < kParallelRows) fn(0, rows);
  else kernels::parallel_for(rows, fn, kRowGrain);
}

// x and y may be the same buffer, as in the embedding norms. A null beta tells the kernel that
// there is no offset to add.
void norm(const LayerNormWeights& n, const float* x, float* y, int rows, int d) {
  const float* beta = n.beta.empty() ? nullptr : n.beta.data();
  for_rows(rows, [&](int b, int e) {
    ops::layer_norm(x + static_cast<std::size_t>(b) * d, y + static_cast<std::size_t>(b) * d, e - b, d,
                    n.gamma.data(), beta, n.eps);
  });
}

}  // namespace

// run_linear on norm(x) (written to `normed`), the norm done in the same
// pass over the rows as the activation quantisation.
static void run_norm_linear(const LayerNormWeights* pre, float* normed, const LinearWeights& w, const float* x, int m,
                            float* y, Scratch& s, bool round, ops::Activation act, const float* residual) {
  if (m <= 0) return;
  count_linear(w, m);
  const float* bias = w.bias.empty() ? nullptr : w.bias.data();
  // The float product has no quantisation pass to merge with, so the norm runs first; x is then
  // redirected to its output and the rest proceeds as a plain linear layer.
  if (pre && !w.quantized) {
    profile::PartTimer timer(profile::norm_quantize);
    norm(*pre, x, normed, m, w.in);
    x = normed;
    pre = nullptr;
  }
  if (w.quantized) {
    std::uint8_t* u = grow(s.q8, static_cast<std::size_t>(m) * w.in);
    // One activation scale per row, so a row's quantisation does not depend on the other rows in
    // the batch.
    float* as = grow(s.a_scale, static_cast<std::size_t>(m));
    const float* in = pre ? normed : x;
    std::optional<profile::PartTimer> prep(profile::norm_quantize);
    for_rows(m, [&](int b, int e) {
      const std::size_t k = static_cast<std::size_t>(w.in);
      if (pre)
        ops::layer_norm(x + b * k, normed + b * k, e - b, w.in, pre->gamma.data(),
                        pre->beta.empty() ? nullptr : pre->beta.data(), pre->eps);
      // When there is a norm, this reads what layer_norm has just written for the same rows, so
      // the two calls cannot be exchanged.
      ops::quantize_rows(in + b * k, e - b, w.in, u + b * k, as + b, round);
      // Fused dequantisation below takes the residual from y.
      if (residual && residual != y && (act == ops::Activation::none || act == ops::Activation::relu)) {
        const std::size_t n = static_cast<std::size_t>(w.out);
        // The fused product adds onto y, so y must hold the residual beforehand. When the caller
        // passes y itself as the residual, the copy is skipped: the data is in place already, and
        // memcpy must not be given overlapping ranges.
        std::memcpy(y + b * n, residual + b * n, (e - b) * n * sizeof(float));
      }
    });
    // Ends the norm_quantize timing here, so the product that follows is not charged to it.
    prep.reset();
    if (act == ops::Activation::none || act == ops::Activation::relu) {
      // Fused dequantisation: same operation order, residual taken from y.
      kernels::Dequant dq;
      dq.a_scale = as;
      dq.w_scale = w.scale.data();
      dq.bias = bias;
      dq.relu = act == ops::Activation::relu;
      dq.accumulate = residual != nullptr;
      GemmTimer timer;
      kernels::gemm_u8_dequant(m, u, w.w8, dq, y);
      return;
    }
    // Other activations cannot use the fused path: the raw 32-bit sums are kept, then scaled,
    // biased, activated and joined with the residual by dequantize_rows.
    std::int32_t* acc = grow(s.acc, static_cast<std::size_t>(m) * w.out);
    {
      GemmTimer timer;
      kernels::gemm_u8(m, u, w.w8, acc);
    }
    profile::PartTimer timer(profile::epilogue);
    ops::dequantize_rows(acc, m, w.out, as, w.scale.data(), bias, act, residual, y);
  } else {
    {
      GemmTimer timer;
      // This product fills y before the residual is read below, so on the float path residual must
      // not be y.
      kernels::gemm_f32(m, x, w.wf, y);
    }
    profile::PartTimer timer(profile::epilogue);
    ops::bias_act_residual(y, m, w.out, bias, act, residual);
  }
}

void run_linear(const LinearWeights& w, const float* x, int m, float* y, Scratch& s, bool round, ops::Activation act,
                const float* residual) {
  run_norm_linear(nullptr, nullptr, w, x, m, y, s, round, act, residual);
}

static void linear(const Model& model, const LinearWeights& w, const float* x, int m, float* y, Scratch& s,
                   ops::Activation act = ops::Activation::none, const float* residual = nullptr) {
  run_linear(w, x, m, y, s, model.round_quantization, act, residual);
}

// x = x + linear(in) for pre-norm stacks. Where the int8 product's fused
// dequantisation adds the residual, it adds it in place (no copy of x);
// otherwise into `spare`, which is then swapped with x.
static void add_linear(const Model& model, const LinearWeights& w, const float* in, int m, float*& x, float*& spare,
                       Scratch& s) {
  // With no activation the quantised layer takes the fused path, which allows output and residual
  // to be the same buffer. The float path would overwrite x before adding it, hence the spare.
  // Since x and spare are references to the caller's pointers, the caller sees the swap; `in` must
  // be neither buffer.
  if (w.quantized) {
    run_linear(w, in, m, x, s, model.round_quantization, ops::Activation::none, x);
    return;
  }
  run_linear(w, in, m, spare, s, model.round_quantization, ops::Activation::none, x);
  std::swap(x, spare);
}

// linear(norm(x)) with norm(x) left in `normed`.
static void norm_linear(const Model& model, const LayerNormWeights& n, float* normed, const LinearWeights& w,
                        const float* x, int m, float* y, Scratch& s, ops::Activation act = ops::Activation::none) {
  run_norm_linear(&n, normed, w, x, m, y, s, model.round_quantization, act, nullptr);
}

// ---------------------------------------------------------------- encoder

void Encoder::encode(const std::vector<std::vector<int>>& ids, std::vector<float>& memory) {
  const Model& M = model_;
  const int d = M.d_model;
  const StackOptions& o = M.encoder_options;
  std::size_t n = 0;
  int max_len = 0;
  for (const auto& s : ids) {
    // Rows are packed end to end: sentences of 3 and 5 tokens give n = 8 and max_len = 5. An empty
    // sentence adds no rows.
    n += s.size();
    max_len = std::max(max_len, static_cast<int>(s.size()));
  }
  const int N = static_cast<int>(n);
  int ffn_width = 0;
  for (const auto& l : M.encoder_layers) ffn_width = std::max(ffn_width, l.ffn.in.out);
  float* x = grow(x_, n * d);
  float* h = grow(h_, n * d);
  float* t = grow(t_, n * d);
  float* qkv = grow(qkv_, n * 3 * d);
  float* ctx = grow(ctx_, n * d);
  float* ffn = grow(ffn_, n * static_cast<std::size_t>(std::max(ffn_width, 1)));
  // One square score matrix, large enough for the longest sentence, is reused by each head and
  // sentence in turn.
  grow(s_.scores, static_cast<std::size_t>(max_len) * max_len);

  std::size_t row = 0;
  for (const auto& s : ids)
    for (std::size_t i = 0; i < s.size(); ++i, ++row) {
      float* xr = x + row * d;
      M.source_embedding.lookup(s[i], o.embedding_scale, xr);
      // The position restarts at 0 in each sentence, whereas row keeps running over the packed
      // matrix.
      add_positions(M.source_positions, static_cast<int>(i), xr);
    }
  if (M.encoder_embedding_norm.present()) norm(M.encoder_embedding_norm, x, x, N, d);

  const int H = o.heads, dh = d / H;
  // Scales the dot products by the root of the head width; a head of 64 gives 0.125.
  const float alpha = 1.0f / std::sqrt(static_cast<float>(dh));
  for (const auto& L : M.encoder_layers) {
    // Self-attention.
    const float* in = x;
    // With pre-norm the layer reads a normalised copy in h, leaving x untouched for the residual.
    if (o.pre_norm) {
      norm(L.self_attention.norm, x, h, N, d);
      in = h;
    }
    linear(M, L.self_attention.in, in, N, qkv, s_);
    std::size_t off = 0;
    for (const auto& s : ids) {
      const int T = static_cast<int>(s.size());
      // Each qkv row holds d query, d key and d value floats, so a row stride of 3d walks one of
      // them. With d = 512 and 8 heads, head 2 starts at column 128 for queries, 640 for keys and
      // 1152 for values. Since a slice contains just its own sentence, no padding mask is needed.
      const float* base = qkv + off * 3 * d;
      for (int hh = 0; hh < H; ++hh) {
        float* sc = s_.scores.data();
        GemmTimer timer;
        kernels::gemm_f32_strided(T, T, dh, alpha, base + hh * dh, 3 * d, base + d + hh * dh, 3 * d, true, 0.0f,
                                  sc, T);
        // The relative scores must be in place before the softmax normalises each row. The
        // relative context comes after the second product, which first writes this head's part of
        // ctx.
        const RelativePositions& rel = L.self_attention.relative;
        if (rel.present())
          for (int r = 0; r < T; ++r)
            ops::relative_scores(base + static_cast<std::size_t>(r) * 3 * d + hh * dh, dh, alpha, T, r,
                                 rel.max_distance, rel.keys.data(), sc + static_cast<std::size_t>(r) * T);
        for (int r = 0; r < T; ++r) ops::softmax(sc + static_cast<std::size_t>(r) * T, T);
        kernels::gemm_f32_strided(T, dh, T, 1.0f, sc, T, base + 2 * d + hh * dh, 3 * d, false, 0.0f,
                                  ctx + off * d + hh * dh, d);
        if (rel.present())
          for (int r = 0; r < T; ++r)
            ops::relative_context(sc + static_cast<std::size_t>(r) * T, dh, T, r, rel.max_distance,
                                  rel.values.data(), ctx + (off + r) * d + hh * dh);
      }
      off += s.size();
    }
    // The output goes to t and not to x, because a float layer writes its output before it reads
    // the residual.
    linear(M, L.self_attention.out, ctx, N, t, s_, ops::Activation::none, x);
    // Pre-norm takes the sum as the new x by exchanging pointers; post-norm normalises the sum
    // back into x.
    if (o.pre_norm) std::swap(x, t);
    else norm(L.self_attention.norm, t, x, N, d);

    // Feed-forward.
    in = x;
    if (o.pre_norm) {
      norm(L.ffn.norm, x, h, N, d);
      in = h;
    }
    linear(M, L.ffn.in, in, N, ffn, s_, o.activation);
    linear(M, L.ffn.out, ffn, N, t, s_, ops::Activation::none, x);
    if (o.pre_norm) std::swap(x, t);
    else norm(L.ffn.norm, t, x, N, d);
  }
  // Sized exactly, unlike the work buffers: one row of d floats per token, in the packed sentence
  // order that the decoder's offsets index.
  memory.resize(n * d);
  if (M.encoder_norm.present()) norm(M.encoder_norm, x, memory.data(), N, d);
  else std::memcpy(memory.data(), x, n * d * sizeof(float));
}

// ---------------------------------------------------------------- decoder

void Decoder::start(const float* memory, const std::vector<int>& offsets, const std::vector<int>& lengths, int rows,
                    int max_steps) {
  const Model& M = model_;
  const int d = M.d_model;
  offsets_ = offsets;
  lengths_ = lengths;
  rows_ = rows;
  max_steps_ = max_steps;
  // Capacity is counted in steps, but the size of a step depends on rows. Resetting it makes
  // ensure_steps check the vectors again for the new batch; storage that is already large enough
  // is reused.
  cap_steps_ = 0;
  const std::size_t layers = M.decoder_layers.size();
  k_.resize(layers);
  v_.resize(layers);
  mem_kv_.resize(layers);
  int total = 0, max_src = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The end of the furthest slice gives the number of memory rows: offsets {0, 3} with lengths
    // {3, 5} make total 8 and max_src 5.
    total = std::max(total, offsets[i] + lengths[i]);
    max_src = std::max(max_src, lengths[i]);
  }
  for (std::size_t l = 0; l < layers; ++l) {
    float* kv = grow(mem_kv_[l], static_cast<std::size_t>(total) * 2 * d);
    // The encoder output is constant during decoding, so its keys and values are computed once
    // here and only read by the steps. Each source row stores d key floats followed by d value
    // floats.
    linear(M, M.decoder_layers[l].attention.kv, memory, total, kv, s_);
  }
  // One line of max_steps entries per cache row: entry tau names the row in which step tau of that
  // hypothesis stored its key and value.
  grow(hist_, static_cast<std::size_t>(rows) * max_steps);
  grow(hist_tmp_, static_cast<std::size_t>(rows) * max_steps);
  int ffn_width = 1;
  for (const auto& l : M.decoder_layers) ffn_width = std::max(ffn_width, l.ffn.in.out);
  const std::size_t R = static_cast<std::size_t>(rows);
  grow(x_, R * d);
  grow(h_, R * d);
  grow(t_, R * d);
  grow(qkv_, R * 3 * d);
  grow(q_, R * d);
  grow(ctx_, R * d);
  grow(ffn_, R * ffn_width);
  const int heads = M.decoder_options.heads;
  // The score and pointer scratch serves both attentions, so it must fit the longer of the decoded
  // history and the longest source sentence.
  longest_ = std::max(max_steps, max_src);
  // Per-row attention scratch, so rows can run on different threads.
  grow(s_.scores, R * heads * longest_);
  grow(s_.keys, R * longest_);
  grow(s_.values, R * longest_);
  // The extra entry holds the end of the last group.
  grow(group_start_, R + 1);
  // Room for the first steps; longer hypotheses grow the cache geometrically.
  ensure_steps(std::min(max_steps, 32));
}

// Cached entries are laid out by step first, so their slots do not depend on the capacity and stay
// valid as it grows. With max_steps 100 and capacity 32, asking for 33 gives 64, and asking for 65
// gives 100, since doubling is capped there.
void Decoder::ensure_steps(int steps) {
  if (steps <= cap_steps_) return;
  int cap = std::max({steps, 2 * cap_steps_, 8});
  cap = std::min(cap, max_steps_);
  const std::size_t n = static_cast<std::size_t>(cap) * rows_ * model_.d_model;
  for (std::size_t l = 0; l < k_.size(); ++l) {
    grow(k_[l], n);
    grow(v_[l], n);
  }
  cap_steps_ = cap;
}

void Decoder::step(int t, int m, const int* phys, const int* sentence, const int* tokens, float* out) {
  // With profiling off, the step costs one test and reads no clock.
  if (!profile::enabled) return run_step(t, m, phys, sentence, tokens, out);
  const auto start = std::chrono::steady_clock::now();
  t_in_decoder = true;
  run_step(t, m, phys, sentence, tokens, out);
  t_in_decoder = false;
  profile::decoder_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ++profile::decoder_steps;
}

// Advances m hypotheses by one token and writes their unnormalised projection outputs to out. Row
// r of the work buffers belongs to cache row phys[r]; m must not exceed the rows given to start,
// and t must stay below max_steps.
void Decoder::run_step(int t, int m, const int* phys, const int* sentence, const int* tokens, float* out) {
  const Model& M = model_;
  const int d = M.d_model;
  const StackOptions& o = M.decoder_options;
  const int H = o.heads, dh = d / H;
  const float alpha = 1.0f / std::sqrt(static_cast<float>(dh));
  // Must precede the reading of k_ and v_ below, as growing the cache can move its storage.
  ensure_steps(t + 1);
  float* x = x_.data();
  float* h = h_.data();
  float* tt = t_.data();
  float* qkv = qkv_.data();
  float* q = q_.data();
  float* ctx = ctx_.data();
  float* ffn = ffn_.data();

  {
    profile::PartTimer timer(profile::embedding);
    for (int r = 0; r < m; ++r) {
      float* xr = x + static_cast<std::size_t>(r) * d;
      // The first step may begin from a zero vector, in which case tokens is not read; the
      // position is added either way.
      if (t == 0 && o.start_from_zero_embedding) std::fill(xr, xr + d, 0.0f);
      else M.target_embedding.lookup(tokens[r], o.embedding_scale, xr);
      add_positions(M.target_positions, t, xr);
    }
    if (M.decoder_embedding_norm.present()) norm(M.decoder_embedding_norm, x, x, m, d);
  }

  for (std::size_t li = 0; li < M.decoder_layers.size(); ++li) {
    const DecoderLayerWeights& L = M.decoder_layers[li];
    // Self-attention over the cached steps.
    if (o.pre_norm) norm_linear(M, L.self_attention.norm, h, L.self_attention.in, x, m, qkv, s_);
    else linear(M, L.self_attention.in, x, m, qkv, s_);
    float* K = k_[li].data();
    float* V = v_[li].data();
    {
      profile::PartTimer timer(profile::self_attention);
      const std::size_t L_ = static_cast<std::size_t>(longest_);
      auto rows_fn = [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
          {
            // This step's entry of the row; other rows read only earlier steps.
            const std::size_t slot = (static_cast<std::size_t>(t) * rows_ + phys[r]) * d;
            // Cache slots are addressed as (step · rows_ + row) · d: step 2, row 1 with 4 rows and
            // d = 512 starts at float 4608. Entries of phys must differ within a step, or two
            // hypotheses would write the same slot.
            const float* src = qkv + static_cast<std::size_t>(r) * 3 * d;
            std::memcpy(K + slot, src + d, d * sizeof(float));
            std::memcpy(V + slot, src + 2 * d, d * sizeof(float));
          }
          const int* hist = hist_.data() + static_cast<std::size_t>(phys[r]) * max_steps_;
          const float** keys = s_.keys.data() + r * L_;
          const float** values = s_.values.data() + r * L_;
          for (int tau = 0; tau < t; ++tau) {
            // A hypothesis may have moved between rows at earlier steps, so the row of each past
            // step comes from the history and not from phys[r].
            const std::size_t slot = (static_cast<std::size_t>(tau) * rows_ + hist[tau]) * d;
            keys[tau] = K + slot;
            values[tau] = V + slot;
          }
          // The current step is not in the history yet, as reorder records it only afterwards; its
          // slot is therefore taken from phys directly.
          const std::size_t slot = (static_cast<std::size_t>(t) * rows_ + phys[r]) * d;
          keys[t] = K + slot;
          values[t] = V + slot;
          const RelativePositions& rel = L.self_attention.relative;
          if (rel.present())
            ops::attend_relative(qkv + static_cast<std::size_t>(r) * 3 * d, H, dh, alpha, t + 1, keys, values,
                                 rel.max_distance, rel.keys.data(), rel.values.data(),
                                 s_.scores.data() + r * L_ * H, ctx + static_cast<std::size_t>(r) * d);
          else
            ops::attend(qkv + static_cast<std::size_t>(r) * 3 * d, H, dh, alpha, t + 1, keys, values,
                        s_.scores.data() + r * L_ * H, ctx + static_cast<std::size_t>(r) * d);
        }
      };
      kernels::parallel_for(m, rows_fn);
    }
    // May exchange x and tt, so later code must go through these local pointers and not assume
    // that x still points into x_.
    if (o.pre_norm) add_linear(M, L.self_attention.out, ctx, m, x, tt, s_);
    else {
      linear(M, L.self_attention.out, ctx, m, tt, s_, ops::Activation::none, x);
      profile::PartTimer timer(profile::norm_quantize);
      norm(L.self_attention.norm, tt, x, m, d);
    }

    // Cross-attention over the encoder output.
    if (o.pre_norm) norm_linear(M, L.attention.norm, h, L.attention.in, x, m, q, s_);
    else linear(M, L.attention.in, x, m, q, s_);
    const float* kv = mem_kv_[li].data();
    {
      profile::PartTimer timer(profile::cross_attention);
      // Rows of one sentence are consecutive and share the encoder output.
      int groups = 0;
      // Sentences {0, 0, 2} give group starts 0 and 2, closed by 3. Rows of one sentence that were
      // not adjacent would form separate groups.
      for (int r = 0; r < m; ++r)
        if (r == 0 || sentence[r] != sentence[r - 1]) group_start_[groups++] = r;
      group_start_[groups] = m;
      const std::size_t L_ = static_cast<std::size_t>(longest_);
      for (int g = 0; g < groups; ++g) {
        const int r = group_start_[g];
        const int sidx = sentence[r];
        const float* base = kv + static_cast<std::size_t>(offsets_[sidx]) * 2 * d;
        // The pointer lists are stored once per group, in the scratch of its first row. They
        // replace those of self-attention, which are no longer needed, and are complete before the
        // threads start reading them.
        const float** keys = s_.keys.data() + r * L_;
        const float** values = s_.values.data() + r * L_;
        for (int j = 0; j < lengths_[sidx]; ++j) {
          keys[j] = base + static_cast<std::size_t>(j) * 2 * d;
          values[j] = base + static_cast<std::size_t>(j) * 2 * d + d;
        }
      }
      // Fewer sentences than threads (one sentence per call): its beams'
      // queries are split between the threads too. Each query's result does
      // not depend on the others it is computed with.
      const int threads = kernels::num_threads();
      // Rounds up so there are at least as many parts as threads: 3 groups on 8 threads give a
      // split of 3, hence 9 parts.
      const int split = groups < threads ? (threads + groups - 1) / groups : 1;
      auto parts_fn = [&](int begin, int end) {
        for (int u = begin; u < end; ++u) {
          const int g = u / split, part = u % split;
          const int r = group_start_[g], nq = group_start_[g + 1] - r;
          // Integer bounds cover the queries without gap or overlap: 5 queries in 3 parts are cut
          // at 0, 1, 3 and 5. With 2 queries the cuts are 0, 0, 1 and 2, and the empty first part
          // is skipped.
          const int q0 = r + nq * part / split, q1 = r + nq * (part + 1) / split;
          if (q0 == q1) continue;
          const int sidx = sentence[r];
          // Keys and values come from the group's first row, but the score scratch is chosen by
          // q0, so parts of one group do not write over each other.
          ops::attend_shared(q1 - q0, q + static_cast<std::size_t>(q0) * d, d, H, dh, alpha, lengths_[sidx],
                             s_.keys.data() + r * L_, s_.values.data() + r * L_, s_.scores.data() + q0 * L_ * H,
                             ctx + static_cast<std::size_t>(q0) * d, d);
        }
      };
      kernels::parallel_for(groups * split, parts_fn);
    }
    if (o.pre_norm) add_linear(M, L.attention.out, ctx, m, x, tt, s_);
    else {
      linear(M, L.attention.out, ctx, m, tt, s_, ops::Activation::none, x);
      profile::PartTimer timer(profile::norm_quantize);
      norm(L.attention.norm, tt, x, m, d);
    }

    // Feed-forward.
    if (o.pre_norm) norm_linear(M, L.ffn.norm, h, L.ffn.in, x, m, ffn, s_, o.activation);
    else linear(M, L.ffn.in, x, m, ffn, s_, o.activation);
    if (o.pre_norm) add_linear(M, L.ffn.out, ffn, m, x, tt, s_);
    else {
      linear(M, L.ffn.out, ffn, m, tt, s_, ops::Activation::none, x);
      profile::PartTimer timer(profile::norm_quantize);
      norm(L.ffn.norm, tt, x, m, d);
    }
  }
  // Where a final norm exists it is merged with the projection, so a quantised projection
  // normalises and quantises in one pass over the rows.
  if (M.decoder_norm.present()) norm_linear(M, M.decoder_norm, h, M.projection, x, m, out, s_);
  else linear(M, M.projection, x, m, out, s_);
}

// Makes cache row dst[i] continue the hypothesis stored in row src[i] after step t. Only the small
// history lines are copied; the keys and values stay where they were written.
void Decoder::reorder(int t, int n, const int* dst, const int* src) {
  const std::size_t S = static_cast<std::size_t>(max_steps_);
  for (int i = 0; i < n; ++i) {
    int* tmp = hist_tmp_.data() + static_cast<std::size_t>(i) * S;
    const int* from = hist_.data() + static_cast<std::size_t>(src[i]) * S;
    std::memcpy(tmp, from, static_cast<std::size_t>(t) * sizeof(int));
    // Step t was written by the parent in its own row, so that row is the entry to remember; the
    // next step reads it as part of its history.
    tmp[t] = src[i];
  }
  for (int i = 0; i < n; ++i)
    std::memcpy(hist_.data() + static_cast<std::size_t>(dst[i]) * S, hist_tmp_.data() + static_cast<std::size_t>(i) * S,
                static_cast<std::size_t>(t + 1) * sizeof(int));
}

}  // namespace zemo::nmt
