/*
 * Routes each kernel call to one of two builds of the kernels, AVX2 with FMA or baseline, through
 * a table of function pointers. The first call that needs the table checks the environment and the
 * CPU, and that choice holds for the rest of the process. The public functions only forward their
 * arguments, so the caller must meet the size and buffer rules of the kernels.
 */
#include "nmt/ops.h"

#include <cstdlib>
#include <cstring>

#include "nmt/ops_table.h"

namespace zemo::nmt::ops {

namespace {

bool want_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  // ZEMO_NMT_OPS_ISA=generic forces the baseline kernels (tests, comparisons).
  const char* force = std::getenv("ZEMO_NMT_OPS_ISA");
  // Only the exact word "generic" has an effect; any other value leaves the choice to the CPU
  // check.
  if (force && std::strcmp(force, "generic") == 0) return false;
  // Makes the feature data ready even when the first kernel call comes from a very early static
  // constructor.
  __builtin_cpu_init();
  // Both are required, because the AVX2 kernels are compiled with both enabled and would hit an
  // illegal instruction on a CPU that lacks either.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

const Table& table() {
  // Initialised once, even with concurrent first calls. Changing the environment variable
  // afterwards has no effect.
  static const Table& t = want_avx2() ? avx2::table : generic::table;
  return t;
}

}  // namespace

void layer_norm(const float* x, float* y, int rows, int d, const float* gamma, const float* beta, float eps) {
  table().layer_norm(x, y, rows, d, gamma, beta, eps);
}
void softmax(float* x, int n) { table().softmax(x, n); }
void log_softmax(float* x, int n) { table().log_softmax(x, n); }
float log_softmax_top(const float* x, int n, int k, float* top_x, int* top_i) {
  return table().log_softmax_top(x, n, k, top_x, top_i);
}
void activate(float* x, std::size_t n, Activation a) { table().activate(x, n, a); }
void quantize_rows(const float* x, int m, int k, std::uint8_t* u, float* scales, bool round) {
  table().quantize_rows(x, m, k, u, scales, round);
}
void dequantize_rows(const std::int32_t* acc, int m, int n, const float* a_scales, const float* w_scales,
                     const float* bias, Activation act, const float* residual, float* y) {
  table().dequantize_rows(acc, m, n, a_scales, w_scales, bias, act, residual, y);
}
void bias_act_residual(float* y, int m, int n, const float* bias, Activation act, const float* residual) {
  table().bias_act_residual(y, m, n, bias, act, residual);
}
float exp_approx(float x) { return table().exp(x); }
void attend(const float* q, int heads, int dh, float alpha, int len, const float* const* keys,
            const float* const* values, float* scores, float* ctx) {
  table().attend(q, heads, dh, alpha, len, keys, values, scores, ctx);
}
void attend_shared(int nq, const float* q, int q_stride, int heads, int dh, float alpha, int len,
                   const float* const* keys, const float* const* values, float* scores, float* ctx, int ctx_stride) {
  table().attend_shared(nq, q, q_stride, heads, dh, alpha, len, keys, values, scores, ctx, ctx_stride);
}
void relative_scores(const float* q, int dh, float alpha, int n, int qp, int max_distance, const float* rel_keys,
                     float* scores) {
  table().relative_scores(q, dh, alpha, n, qp, max_distance, rel_keys, scores);
}
void relative_context(const float* p, int dh, int n, int qp, int max_distance, const float* rel_values, float* ctx) {
  table().relative_context(p, dh, n, qp, max_distance, rel_values, ctx);
}
void attend_relative(const float* q, int heads, int dh, float alpha, int len, const float* const* keys,
                     const float* const* values, int max_distance, const float* rel_keys, const float* rel_values,
                     float* scores, float* ctx) {
  table().attend_relative(q, heads, dh, alpha, len, keys, values, max_distance, rel_keys, rel_values, scores, ctx);
}
int first_above(const float* x, int n, float add, float threshold) { return table().first_above(x, n, add, threshold); }
// Compares table addresses, so it reports the table really in use, including a forced generic one.
const char* isa() { return &table() == &avx2::table ? "avx2" : "generic"; }

}  // namespace zemo::nmt::ops
