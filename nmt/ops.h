// Element-wise and row-wise kernels of the runtime (everything except the
// GEMMs): layer norm, softmax, activations, int8 quantisation of activation
// rows and dequantisation of int32 accumulators, with the operation order the
// reference arithmetic uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemo::nmt::ops {

// Codes as stored in model.bin ("activation" attribute).
enum class Activation : int { none = -1, relu = 0, gelu_tanh = 1, swish = 2, gelu = 3, gelu_sigmoid = 4, tanh = 5, sigmoid = 6 };

// y = (x − mean) · rstd · gamma + beta per row of d values (y may equal x).
void layer_norm(const float* x, float* y, int rows, int d, const float* gamma, const float* beta, float eps);

// In place over n values: max-shifted exp, multiplied by the reciprocal sum.
void softmax(float* x, int n);
// In place: x + (−max − log Σ exp(x − max)).
void log_softmax(float* x, int n);
// log_softmax without writing the row: returns the shift for which x[i] + shift
// is exactly what log_softmax stores, and the k largest values of x (equal
// values by index ascending) with their indices, best first. 1 ≤ k ≤ 32, k ≤ n.
float log_softmax_top(const float* x, int n, int k, float* top_x, int* top_i);

void activate(float* x, std::size_t n, Activation a);

// Per row of k values: scale = 127 / max|x| (1 for a zero row), and the
// shifted value u = RNE(fma(x, scale, 128)) (or truncation instead of RNE
// for files older than binary version 5), as the reference's u8 path writes
// it; u − 128 is the signed quantised value.
void quantize_rows(const float* x, int m, int k, std::uint8_t* u, float* scales, bool round);

// y[i][j] = act(((float)acc · (1 / a_scale[i])) / w_scale[j] + bias[j]), then
// y = residual + y when a residual is given (it may alias y).
void dequantize_rows(const std::int32_t* acc, int m, int n, const float* a_scales, const float* w_scales,
                     const float* bias, Activation act, const float* residual, float* y);

// y = act(y + bias) and then residual + y, for the float32 path (after the GEMM).
void bias_act_residual(float* y, int m, int n, const float* bias, Activation act, const float* residual);

// Attention of one query row over `len` key/value rows, all heads: per head
// scores = alpha · q·k, softmax, context = Σ p·v. q, keys[i], values[i] and
// ctx hold heads·dh floats (head h at h·dh); scores needs heads·len floats.
void attend(const float* q, int heads, int dh, float alpha, int len, const float* const* keys,
            const float* const* values, float* scores, float* ctx);

// attend() for nq queries (q + i·q_stride) over the same keys and values,
// contexts to ctx + i·ctx_stride; scores needs nq·heads·len floats.
void attend_shared(int nq, const float* q, int q_stride, int heads, int dh, float alpha, int len,
                   const float* const* keys, const float* const* values, float* scores, float* ctx, int ctx_stride);

// Relative positions (one head, one query at position qp over keys 0..n−1;
// tables of 2·max_distance + 1 rows of dh floats, key j uses row
// clip(j − qp, −max_distance, max_distance) + max_distance):
// scores[j] = alpha · (q · rel_keys[row]) + scores[j];
void relative_scores(const float* q, int dh, float alpha, int n, int qp, int max_distance, const float* rel_keys,
                     float* scores);
// ctx = Σ_j p[j] · rel_values[row] + ctx.
void relative_context(const float* p, int dh, int n, int qp, int max_distance, const float* rel_values, float* ctx);
// attend() with both relative terms, the query at position len − 1.
void attend_relative(const float* q, int heads, int dh, float alpha, int len, const float* const* keys,
                     const float* const* values, int max_distance, const float* rel_keys, const float* rel_values,
                     float* scores, float* ctx);

// First i with add + x[i] > threshold (float add, as a scalar loop), or n.
int first_above(const float* x, int n, float add, float threshold);

// The reference's polynomial exp (Cephes style), vectorisable.
float exp_approx(float x);

// ISA the dispatched kernels run with ("avx2" or "generic").
const char* isa();

}  // namespace zemo::nmt::ops
