// The same kernels compiled for AVX2 + FMA, with hand-vectorised versions of
// the hot ones (exponential sums, attention); selected at run time only on
// CPUs that have both.
#pragma GCC target("avx2,fma")
// Some generic bodies are replaced by the vectorised ones below.
#pragma GCC diagnostic ignored "-Wunused-function"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "nmt/ops.h"
#include "nmt/ops_table.h"

namespace zemo::nmt::ops::avx2 {
#include "nmt/ops_kernels.inc"

namespace {

// Splits x into fx · ln 2 + r, evaluates a polynomial for exp(r) and scales it by 2^fx. For x = 1,
// fx = floor(1.943) = 1, r = 0.3069, exp(r) = 1.3591, and doubling gives 2.7183.
inline __m256 exp8(__m256 x) {
  // The clamp keeps fx + 127 within the eight exponent bits built below; a larger value would
  // spill into the sign bit.
  x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
  x = _mm256_max_ps(x, _mm256_set1_ps(-88.3762626647949f));
  const __m256 fx = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
  // ln 2 is subtracted in two parts. The first has so few significant bits that its product with
  // fx is exact, and the second, small and negative, corrects the rest, which keeps r accurate.
  __m256 r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), r);
  // Horner form, highest coefficient first. The closing steps form y · r² + r and then add 1;
  // regrouping them would change the last bits of the result.
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), r);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  // Writes fx + 127 into the exponent field to form 2^fx: fx = 1 gives 128, that is 2.0. At fx =
  // -127 the field is 0, so inputs such as -88 return exactly 0.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(fx), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// Lanes added as ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7)).
inline float hsum(__m256 v) {
  // scores8_n repeats this pairing. Changing it here alone would make a score depend on whether
  // its key fell in a block of eight or in the one-key loop.
  const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  const __m128 a = _mm_add_ps(lo, hi);                     // l0+l4, l1+l5, l2+l6, l3+l7
  const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));     // (l0+l4)+(l2+l6), (l1+l5)+(l3+l7)
  return _mm_cvtss_f32(_mm_add_ss(b, _mm_shuffle_ps(b, b, 1)));
}

inline float hmax(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  __m128 a = _mm_max_ps(lo, hi);
  a = _mm_max_ps(a, _mm_movehl_ps(a, a));
  return _mm_cvtss_f32(_mm_max_ss(a, _mm_shuffle_ps(a, a, 1)));
}

float v_max(const float* x, int n) {
  // The first load reads eight floats, so shorter rows go to the scalar version. Starting from
  // real values instead of zero keeps rows of negative numbers correct.
  if (n < 8) return k_max(x, n);
  __m256 m = _mm256_loadu_ps(x);
  int j = 8;
  for (; j + 8 <= n; j += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + j));
  float r = hmax(m);
  for (; j < n; ++j) r = std::max(r, x[j]);
  return r;
}

// Returns Σ exp(x - m) and, when store is true, also overwrites x with the terms. Callers pass the
// row maximum as m, so every exponent is at most 0, the largest term is 1, and the sum neither
// overflows nor vanishes.
template <bool store>
float v_sum_exp(float* x, int n, float m) {
  if (n <= 8) return k_sum_exp<store>(x, n, m);
  const __m256 vm = _mm256_set1_ps(m);
  __m256 acc = _mm256_setzero_ps();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + j), vm));
    if constexpr (store) _mm256_storeu_ps(x + j, e);
    acc = _mm256_add_ps(acc, e);
  }
  float s = hsum(acc);
  // The tail is added after the lanes are summed: n = 19 takes two vectors and three scalar terms.
  for (; j < n; ++j) {
    const float v = k_exp(x[j] - m);
    if constexpr (store) x[j] = v;
    s += v;
  }
  return s;
}

void v_softmax(float* x, int n) {
  if (n <= 0) return;
  const float m = v_max(x, n);
  const float s = v_sum_exp<true>(x, n, m);
  const float inv = 1.0f / s;
  for (int j = 0; j < n; ++j) x[j] *= inv;
}

void v_log_softmax(float* x, int n) {
  if (n <= 0) return;
  const float m = v_max(x, n);
  // The sum must leave x untouched, since the shift is added to the original values. For {0, 0}
  // the sum is 2 and the shift is -0.6931.
  const float s = v_sum_exp<false>(x, n, m);
  const float shift = -m - std::log(s);
  const __m256 vs = _mm256_set1_ps(shift);
  int j = 0;
  for (; j + 8 <= n; j += 8) _mm256_storeu_ps(x + j, _mm256_add_ps(_mm256_loadu_ps(x + j), vs));
  for (; j < n; ++j) x[j] += shift;
}

// One read for the maximum and the k best (the maximum as v_max computes
// it), one for the exponential sum.
float v_log_softmax_top(const float* x, int n, int k, float* top_x, int* top_i) {
  int len = 0;
  // The first k values fill the list, which needs k ≤ n. From then on top_x[k - 1] is the weakest
  // kept value, and the strict comparisons below let an equal value at a higher index leave it in
  // place.
  for (int i = 0; i < k; ++i) k_top_insert(top_x, top_i, &len, k, x[i], i);
  if (n < 16) {
    for (int i = k; i < n; ++i)
      if (x[i] > top_x[k - 1]) k_top_insert(top_x, top_i, &len, k, x[i], i);
    const float m = v_max(x, n);
    // The cast only fits the signature shared with the storing variant; with store false the
    // writes in v_sum_exp are compiled out.
    return -m - std::log(v_sum_exp<false>(const_cast<float*>(x), n, m));
  }
  // Lanes before k are already in the list; the vector loop starts at 0 for the maximum.
  __m256 vmax = _mm256_loadu_ps(x);
  // Candidates among x[k..8).
  for (int i = k; i < 8; ++i)
    if (x[i] > top_x[k - 1]) k_top_insert(top_x, top_i, &len, k, x[i], i);
  __m256 thr = _mm256_set1_ps(top_x[k - 1]);
  int j;
  int i0 = 8;
  if (k > 8) {
    // The first chunks overlap the filled prefix: scalar until past k.
    for (; i0 + 8 <= n && i0 < k; i0 += 8) {
      vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i0));
      for (int i = std::max(i0, k); i < i0 + 8; ++i)
        if (x[i] > top_x[k - 1]) k_top_insert(top_x, top_i, &len, k, x[i], i);
    }
    thr = _mm256_set1_ps(top_x[k - 1]);
  }
  for (j = i0; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_loadu_ps(x + j);
    vmax = _mm256_max_ps(vmax, v);
    // Bit l is set when lane l beats the threshold, so a chunk without a candidate costs one
    // comparison and no scalar work.
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, thr, _CMP_GT_OQ)));
    if (mask) {
      while (mask) {
        const int l = __builtin_ctz(mask);
        mask &= mask - 1;
        // Tested again because an earlier lane of this chunk may have raised the weakest kept
        // value above thr.
        if (x[j + l] > top_x[k - 1]) k_top_insert(top_x, top_i, &len, k, x[j + l], j + l);
      }
      thr = _mm256_set1_ps(top_x[k - 1]);
    }
  }
  float m = hmax(vmax);
  for (; j < n; ++j) {
    m = std::max(m, x[j]);
    // The tail can still overlap the prefix: k = 20 and n = 22 leave the vector loops at 16, and
    // indices 16..19 are already listed.
    if (j >= k && x[j] > top_x[k - 1]) k_top_insert(top_x, top_i, &len, k, x[j], j);
  }
  return -m - std::log(v_sum_exp<false>(const_cast<float*>(x), n, m));
}

// ctx[0..dh) = Σ_i p[i] · values[i][off..off+dh), accumulated in registers
// in the order i = 0, 1, … (the same fused steps as through memory).
template <int C>
inline void context_head_n(const float* p, int len, const float* const* values, int off, float* ctx) {
  // Each of the C registers collects eight columns of the head, so ctx is written once at the end.
  // It is overwritten, not added to, and len = 0 yields zeros.
  __m256 acc[C];
  for (int j = 0; j < C; ++j) acc[j] = _mm256_setzero_ps();
  for (int i = 0; i < len; ++i) {
    const __m256 pi = _mm256_set1_ps(p[i]);
    const float* v = values[i] + off;
    for (int j = 0; j < C; ++j) acc[j] = _mm256_fmadd_ps(pi, _mm256_loadu_ps(v + 8 * j), acc[j]);
  }
  for (int j = 0; j < C; ++j) _mm256_storeu_ps(ctx + 8 * j, acc[j]);
}

inline void context_head(const float* p, int len, const float* const* values, int off, int dh, float* ctx) {
  // dh must be a multiple of 8: the division would send 20 to the 16-float form and drop four
  // floats. Callers check this first.
  switch (dh / 8) {
    case 1: return context_head_n<1>(p, len, values, off, ctx);
    case 2: return context_head_n<2>(p, len, values, off, ctx);
    case 4: return context_head_n<4>(p, len, values, off, ctx);
    case 8: return context_head_n<8>(p, len, values, off, ctx);
    case 16: return context_head_n<16>(p, len, values, off, ctx);
    default: break;
  }
  // Other widths take one group of eight columns at a time and pass over all values for each, so
  // dh = 24 makes three passes.
  for (int j = 0; j < dh; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < len; ++i) acc = _mm256_fmadd_ps(_mm256_set1_ps(p[i]), _mm256_loadu_ps(values[i] + off + j), acc);
    _mm256_storeu_ps(ctx + j, acc);
  }
}

// alpha · q·k for 8 keys of one head: out[t] = alpha · hsum(Σ_j q_j·k_t,j), each
// dot product with the same fused steps as the one-key loop and the eight
// horizontal sums done together with hsum's pairing.
template <int C>
inline void scores8_n(const float* q, const float* const* keys, int off, float alpha, float* out) {
  __m256 qc[C];
  // The query is loaded once and reused for all eight keys.
  for (int j = 0; j < C; ++j) qc[j] = _mm256_loadu_ps(q + 8 * j);
  __m256 a[8];
  for (int t = 0; t < 8; ++t) {
    const float* k = keys[t] + off;
    __m256 acc = _mm256_mul_ps(qc[0], _mm256_loadu_ps(k));
    for (int j = 1; j < C; ++j) acc = _mm256_fmadd_ps(qc[j], _mm256_loadu_ps(k + 8 * j), acc);
    a[t] = acc;
  }
  // Halves: x_t = lo(a_t) + hi(a_t), two vectors per register.
  __m256 x[4];
  // 0x20 joins the low halves of two accumulators and 0x31 their high halves, so x[t] holds key 2t
  // in its lower half and key 2t + 1 in its upper half.
  for (int t = 0; t < 4; ++t)
    x[t] = _mm256_add_ps(_mm256_permute2f128_ps(a[2 * t], a[2 * t + 1], 0x20),
                         _mm256_permute2f128_ps(a[2 * t], a[2 * t + 1], 0x31));
  // (p0 + p2), (p1 + p3).
  const __m256 y0 = _mm256_add_ps(_mm256_shuffle_ps(x[0], x[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                  _mm256_shuffle_ps(x[0], x[1], _MM_SHUFFLE(3, 2, 3, 2)));
  const __m256 y1 = _mm256_add_ps(_mm256_shuffle_ps(x[2], x[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                  _mm256_shuffle_ps(x[2], x[3], _MM_SHUFFLE(3, 2, 3, 2)));
  // b0 + b1: lanes r0 r2 r4 r6 | r1 r3 r5 r7.
  const __m256 r = _mm256_add_ps(_mm256_shuffle_ps(y0, y1, _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm256_shuffle_ps(y0, y1, _MM_SHUFFLE(3, 1, 3, 1)));
  // Even keys sit in the lower half and odd keys in the upper, so out[1] takes lane 4, out[2] lane
  // 1, and so on.
  const __m256 ordered = _mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_set1_ps(alpha), ordered));
}

// False when dh has no blocked form (the caller keeps the one-key loop).
inline bool scores8(const float* q, const float* const* keys, int off, int dh, float alpha, float* out) {
  // These widths must match the blocked test in v_attend and v_attend_shared. Both ignore the
  // return value, so a width accepted there but not here would leave its scores unset.
  switch (dh / 8) {
    case 2: scores8_n<2>(q, keys, off, alpha, out); return true;
    case 4: scores8_n<4>(q, keys, off, alpha, out); return true;
    case 8: scores8_n<8>(q, keys, off, alpha, out); return true;
    default: return false;
  }
}

void v_attend(const float* q, int heads, int dh, float alpha, int len, const float* const* keys,
              const float* const* values, float* scores, float* ctx) {
  // Eight-float loads would run past the end of a head whose width is not a multiple of 8.
  if (dh % 8 != 0) {
    k_attend(q, heads, dh, alpha, len, keys, values, scores, ctx);
    return;
  }
  const int d = heads * dh;
  int i0 = 0;
  // Scores are stored as one row of len per head, so with len = 19 head 2 and key 3 land at 41.
  // Blocks then start at keys 0 and 8, and keys 16..18 are left to the one-key loop.
  const bool blocked = dh == 16 || dh == 32 || dh == 64;
  if (blocked)
    for (; i0 + 8 <= len; i0 += 8)
      for (int h = 0; h < heads; ++h)
        scores8(q + h * dh, keys + i0, h * dh, dh, alpha, scores + static_cast<std::size_t>(h) * len + i0);
  for (int i = i0; i < len; ++i) {
    const float* k = keys[i];
    for (int h = 0; h < heads; ++h) {
      const float* qh = q + h * dh;
      const float* kh = k + h * dh;
      __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(qh), _mm256_loadu_ps(kh));
      for (int j = 8; j < dh; j += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(qh + j), _mm256_loadu_ps(kh + j), acc);
      scores[static_cast<std::size_t>(h) * len + i] = alpha * hsum(acc);
    }
  }
  for (int h = 0; h < heads; ++h) v_softmax(scores + static_cast<std::size_t>(h) * len, len);
  // Up to 128 floats per head fit the register forms. Wider heads accumulate through memory below,
  // in the same key order, after ctx is cleared.
  if (dh <= 128) {
    for (int h = 0; h < heads; ++h) context_head(scores + static_cast<std::size_t>(h) * len, len, values, h * dh, dh,
                                                 ctx + h * dh);
    return;
  }
  (void)d;
  for (int j = 0; j < d; j += 8) _mm256_storeu_ps(ctx + j, _mm256_setzero_ps());
  for (int i = 0; i < len; ++i) {
    const float* v = values[i];
    for (int h = 0; h < heads; ++h) {
      const __m256 p = _mm256_set1_ps(scores[static_cast<std::size_t>(h) * len + i]);
      float* ch = ctx + h * dh;
      const float* vh = v + h * dh;
      for (int j = 0; j < dh; j += 8)
        _mm256_storeu_ps(ch + j, _mm256_fmadd_ps(p, _mm256_loadu_ps(vh + j), _mm256_loadu_ps(ch + j)));
    }
  }
}

void v_layer_norm(const float* x, float* y, int rows, int d, const float* gamma, const float* beta, float eps) {
  if (!layer_norm_rows(x, y, rows, d, gamma, beta, eps)) k_layer_norm(x, y, rows, d, gamma, beta, eps);
}

// Each row gets its own scale. With a largest magnitude of 2 the scale is 63.5: -2 maps to 1, 0 to
// 128 and 2 to 255, while 1 gives 191.5, which rounds to 192 or truncates to 191.
void v_quantize_rows(const float* x, int m, int k, std::uint8_t* u, float* scales, bool round) {
  // -0.0f has only the sign bit set, so andnot with it yields absolute values.
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int r = 0; r < m; ++r) {
    const float* xr = x + static_cast<std::size_t>(r) * k;
    std::uint8_t* ur = u + static_cast<std::size_t>(r) * k;
    __m256 vmax = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= k; j += 8) vmax = _mm256_max_ps(vmax, _mm256_andnot_ps(sign, _mm256_loadu_ps(xr + j)));
    float amax = hmax(vmax);
    for (; j < k; ++j) amax = std::max(amax, std::fabs(xr[j]));
    // A row of zeros would divide by zero; scale 1 turns it into 128s.
    const float scale = amax != 0 ? 127.0f / amax : 1.0f;
    scales[r] = scale;
    const __m256 vs = _mm256_set1_ps(scale), v128 = _mm256_set1_ps(128.0f);
    auto conv = [&](const float* p) {
      const __m256 f = _mm256_fmadd_ps(_mm256_loadu_ps(p), vs, v128);  // one rounding, as std::fma
      const __m256 i = round ? _mm256_round_ps(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
                             : _mm256_round_ps(f, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      // The value is already integral, so the conversion's own rounding mode cannot alter it.
      return _mm256_cvtps_epi32(i);
    };
    j = 0;
    for (; j + 32 <= k; j += 32) {
      const __m256i a = conv(xr + j), b = conv(xr + j + 8), c = conv(xr + j + 16), d = conv(xr + j + 24);
      const __m256i p8 = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
      // The pack instructions work within 128-bit halves, leaving the low quarters of a, b, c, d
      // before their high quarters. The permutation puts the two parts of each back together.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ur + j), _mm256_permutevar8x32_epi32(p8, order));
    }
    for (; j < k; ++j) {
      const float f = std::fma(xr[j], scale, 128.0f);
      // nearbyint follows the current rounding mode, by default nearest even, which agrees with
      // the vector path.
      const float v = round ? std::nearbyint(f) : std::trunc(f);
      // NaN (a degenerate model) becomes 0 like the vector path, without an undefined conversion.
      ur[j] = v >= 0.0f && v <= 255.0f ? static_cast<std::uint8_t>(static_cast<int>(v)) : 0;
    }
  }
}

int v_first_above(const float* x, int n, float add, float threshold) {
  const __m256 va = _mm256_set1_ps(add), vt = _mm256_set1_ps(threshold);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // The sum is formed in float exactly as in the scalar tail. Comparing x with threshold - add
    // instead could round differently and move the result.
    const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_add_ps(va, _mm256_loadu_ps(x + i)), vt, _CMP_GT_OQ));
    // The lowest set bit is the earliest match: mask 0b00101000 returns i + 3.
    if (mask) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
  for (; i < n; ++i)
    if (add + x[i] > threshold) return i;
  return n;
}

// Queries sharing keys/values (the beams of one sentence over its encoder
// output): each key chunk is loaded once for all queries.
void v_attend_shared(int nq, const float* q, int q_stride, int heads, int dh, float alpha, int len,
                     const float* const* keys, const float* const* values, float* scores, float* ctx,
                     int ctx_stride) {
  // The width limit also guards kc below, whose 16 registers hold at most 128 floats.
  if (dh % 8 != 0 || dh > 128 || nq > 8) {
    k_attend_shared(nq, q, q_stride, heads, dh, alpha, len, keys, values, scores, ctx, ctx_stride);
    return;
  }
  const int d = heads * dh;
  // Scores are ordered by query, then head, then key. The size_t arithmetic keeps the offsets from
  // overflowing int.
  const std::size_t per_q = static_cast<std::size_t>(heads) * len;
  int i0 = 0;
  const bool blocked = dh == 16 || dh == 32 || dh == 64;
  if (blocked)
    for (; i0 + 8 <= len; i0 += 8)
      for (int h = 0; h < heads; ++h)
        for (int a = 0; a < nq; ++a)
          scores8(q + static_cast<std::size_t>(a) * q_stride + h * dh, keys + i0, h * dh, dh, alpha,
                  scores + a * per_q + static_cast<std::size_t>(h) * len + i0);
  for (int i = i0; i < len; ++i) {
    const float* k = keys[i];
    for (int h = 0; h < heads; ++h) {
      // The key slice is loaded once and then used for every query. The products and their order
      // match v_attend.
      __m256 kc[16];
      for (int j = 0; j < dh / 8; ++j) kc[j] = _mm256_loadu_ps(k + h * dh + 8 * j);
      for (int a = 0; a < nq; ++a) {
        const float* qh = q + static_cast<std::size_t>(a) * q_stride + h * dh;
        __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(qh), kc[0]);
        for (int j = 1; j < dh / 8; ++j) acc = _mm256_fmadd_ps(_mm256_loadu_ps(qh + 8 * j), kc[j], acc);
        scores[a * per_q + static_cast<std::size_t>(h) * len + i] = alpha * hsum(acc);
      }
    }
  }
  for (int a = 0; a < nq; ++a)
    for (int h = 0; h < heads; ++h) v_softmax(scores + a * per_q + static_cast<std::size_t>(h) * len, len);
  // Per head, the value slices of all keys stay in L1 across the queries.
  (void)d;
  for (int h = 0; h < heads; ++h)
    for (int a = 0; a < nq; ++a)
      context_head(scores + a * per_q + static_cast<std::size_t>(h) * len, len, values, h * dh, dh,
                   ctx + static_cast<std::size_t>(a) * ctx_stride + h * dh);
}

}  // namespace

// Entries are matched by position, so their order must follow the members of Table. Some share a
// signature, such as v_softmax and v_log_softmax, and swapping those would compile without
// complaint. The k_ entries come from ops_kernels.inc, compiled here under the AVX2 and FMA
// target.
const Table table = {v_layer_norm,      v_softmax,         v_log_softmax,       k_activate,
                     v_quantize_rows,   k_dequantize_rows, k_bias_act_residual, k_exp,
                     v_attend,          v_first_above,     v_attend_shared,     v_log_softmax_top,
                     k_relative_scores, k_relative_context, k_attend_relative};
}  // namespace zemo::nmt::ops::avx2
