// Layer norm in AVX2 + FMA. Built without floating-point contraction: the
// fused multiply-adds are the two written below, so the results are the ones
// the row kernel of ops_kernels.inc gives in the AVX2 build (the sums rounded
// step by step, mean² subtracted and (x − mean)·rstd·gamma + beta done fused).
#pragma GCC target("avx2,fma")
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "nmt/ops_table.h"

namespace zemo::nmt::ops::avx2 {

namespace {

// Lanes added as ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7)), the scalar kernel's order.
inline float hsum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  const __m128 a = _mm_add_ps(lo, hi);
  const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
  return _mm_cvtss_f32(_mm_add_ss(b, _mm_shuffle_ps(b, b, 1)));
}

}  // namespace

bool layer_norm_rows(const float* x, float* y, int rows, int d, const float* gamma, const float* beta, float eps) {
  if (d < 8 || d % 8 != 0) return false;
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + static_cast<std::size_t>(r) * d;
    float* yr = y + static_cast<std::size_t>(r) * d;
    __m256 s = _mm256_setzero_ps(), s2 = _mm256_setzero_ps();
    int j = 0;
    for (const int whole = d / 32 * 32; j < whole; j += 8) {
      const __m256 v = _mm256_loadu_ps(xr + j);
      s = _mm256_add_ps(s, v);
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(v, v));
    }
    // The row kernel's compiled form squares the last (d/8 mod 4) chunks fused.
    for (; j < d; j += 8) {
      const __m256 v = _mm256_loadu_ps(xr + j);
      s = _mm256_add_ps(s, v);
      s2 = _mm256_fmadd_ps(v, v, s2);
    }
    const float mean = hsum(s) / static_cast<float>(d);
    float var = std::fma(-mean, mean, hsum(s2) / static_cast<float>(d));
    if (var < 0) var = 0;
    const float rstd = 1.0f / std::sqrt(var + eps);
    const __m256 vm = _mm256_set1_ps(mean), vr = _mm256_set1_ps(rstd);
    if (beta) {
      for (int k = 0; k < d; k += 8) {
        const __m256 t = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(xr + k), vm), vr);
        _mm256_storeu_ps(yr + k, _mm256_fmadd_ps(t, _mm256_loadu_ps(gamma + k), _mm256_loadu_ps(beta + k)));
      }
    } else {
      for (int k = 0; k < d; k += 8) {
        const __m256 t = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(xr + k), vm), vr);
        _mm256_storeu_ps(yr + k, _mm256_mul_ps(t, _mm256_loadu_ps(gamma + k)));
      }
    }
  }
  return true;
}

}  // namespace zemo::nmt::ops::avx2
