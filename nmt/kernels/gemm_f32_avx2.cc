// Small strided float products (attention scores and context) in AVX2 + FMA:
// at these shapes (a few dozen rows, k or n = head size) a direct loop beats
// a library call, and an int8 model then never initialises oneDNN at all.
// Compiled for this ISA only through target attributes; called only after
// the run-time check.
#include <immintrin.h>

#include <cstddef>

#include "nmt/kernels/gemm_s8_kernels.h"

#pragma GCC diagnostic ignored "-Wpsabi"

#define ZEMO_TARGET __attribute__((target("avx2,fma")))

namespace zemo::nmt::kernels::detail {
namespace {

ZEMO_TARGET inline __m256i tail_mask(int left) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(left), idx);
}

ZEMO_TARGET inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

ZEMO_TARGET inline float finish(float sum, float alpha, float beta, const float* c) {
  return beta == 0.0f ? alpha * sum : alpha * sum + beta * *c;
}

}  // namespace

ZEMO_TARGET void f32_strided_avx2(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                                  bool trans_b, float beta, float* c, int ldc) {
  if (trans_b) {
    // C[i][j] = Σ_t A[i][t]·B[j][t]: dot products, four columns per A load.
    const int kv = k / 8 * 8;
    const __m256i km = tail_mask(k - kv);
    for (int i = 0; i < m; ++i) {
      const float* ar = a + static_cast<std::size_t>(i) * lda;
      float* cr = c + static_cast<std::size_t>(i) * ldc;
      int j = 0;
      for (; j + 4 <= n; j += 4) {
        const float* b0 = b + static_cast<std::size_t>(j) * ldb;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int t = 0; t < kv; t += 8) {
          const __m256 av = _mm256_loadu_ps(ar + t);
          s0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b0 + t), s0);
          s1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b0 + ldb + t), s1);
          s2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b0 + 2 * ldb + t), s2);
          s3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b0 + 3 * ldb + t), s3);
        }
        if (kv < k) {
          const __m256 av = _mm256_maskload_ps(ar + kv, km);
          s0 = _mm256_fmadd_ps(av, _mm256_maskload_ps(b0 + kv, km), s0);
          s1 = _mm256_fmadd_ps(av, _mm256_maskload_ps(b0 + ldb + kv, km), s1);
          s2 = _mm256_fmadd_ps(av, _mm256_maskload_ps(b0 + 2 * ldb + kv, km), s2);
          s3 = _mm256_fmadd_ps(av, _mm256_maskload_ps(b0 + 3 * ldb + kv, km), s3);
        }
        cr[j] = finish(hsum(s0), alpha, beta, cr + j);
        cr[j + 1] = finish(hsum(s1), alpha, beta, cr + j + 1);
        cr[j + 2] = finish(hsum(s2), alpha, beta, cr + j + 2);
        cr[j + 3] = finish(hsum(s3), alpha, beta, cr + j + 3);
      }
      for (; j < n; ++j) {
        const float* br = b + static_cast<std::size_t>(j) * ldb;
        __m256 s = _mm256_setzero_ps();
        for (int t = 0; t < kv; t += 8) s = _mm256_fmadd_ps(_mm256_loadu_ps(ar + t), _mm256_loadu_ps(br + t), s);
        if (kv < k) s = _mm256_fmadd_ps(_mm256_maskload_ps(ar + kv, km), _mm256_maskload_ps(br + kv, km), s);
        cr[j] = finish(hsum(s), alpha, beta, cr + j);
      }
    }
    return;
  }
  // C[i][:] = Σ_t A[i][t]·B[t][:]: rows of B scaled and summed, 32 columns a pass.
  const __m256 va = _mm256_set1_ps(alpha), vb = _mm256_set1_ps(beta);
  for (int i = 0; i < m; ++i) {
    const float* ar = a + static_cast<std::size_t>(i) * lda;
    float* cr = c + static_cast<std::size_t>(i) * ldc;
    for (int j0 = 0; j0 < n; j0 += 32) {
      __m256i mask[4];
      for (int q = 0; q < 4; ++q) mask[q] = tail_mask(n - j0 - 8 * q);
      __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      const int vecs = n - j0 >= 32 ? 4 : (n - j0 + 7) / 8;
      for (int t = 0; t < k; ++t) {
        const __m256 av = _mm256_broadcast_ss(ar + t);
        const float* br = b + static_cast<std::size_t>(t) * ldb + j0;
        if (vecs == 4 && n - j0 >= 32) {
          for (int q = 0; q < 4; ++q) s[q] = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 8 * q), s[q]);
        } else {
          for (int q = 0; q < vecs; ++q) s[q] = _mm256_fmadd_ps(av, _mm256_maskload_ps(br + 8 * q, mask[q]), s[q]);
        }
      }
      for (int q = 0; q < vecs; ++q) {
        float* cp = cr + j0 + 8 * q;
        __m256 y = _mm256_mul_ps(va, s[q]);
        if (beta != 0.0f) y = _mm256_fmadd_ps(vb, _mm256_maskload_ps(cp, mask[q]), y);
        _mm256_maskstore_ps(cp, mask[q], y);
      }
    }
  }
}

}  // namespace zemo::nmt::kernels::detail
