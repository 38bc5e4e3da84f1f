// Small strided float products (attention scores and context) in AVX2 + FMA:
// at these shapes (a few dozen rows, k or n = head size) a direct loop beats
// a library call, and an int8 model then never initialises oneDNN at all.
// Compiled for this ISA only through target attributes; called only after
// the run-time check.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nmt/kernels/gemm_s8_kernels.h"

#pragma GCC diagnostic ignored "-Wpsabi"

// Multiplies float rows by int8 weight rows that are widened and scaled as they are read, expands
// such weight rows into plain floats, and computes strided float products. The int8 product is cut
// into small tiles that sum in registers, then reduce horizontally and write their part of C. The
// strided product takes dot products when B is transposed and sums scaled rows of B otherwise. No
// state is kept between calls, and the int8 product works on half-open row and column ranges, so
// calls with disjoint ranges write disjoint elements of C.
#define ZEMO_TARGET __attribute__((target("avx2,fma")))

namespace zemo::nmt::kernels::detail {
namespace {

// Lane i is all ones when i < left, so left = 3 enables lanes 0 to 2. Any value of 8 or more
// enables the whole vector and zero or a negative one enables nothing, which lets callers pass an
// unclamped remainder.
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

// With beta zero, *c is not read at all, so C may start out uninitialised or hold NaN.
ZEMO_TARGET inline float finish(float sum, float alpha, float beta, const float* c) {
  return beta == 0.0f ? alpha * sum : alpha * sum + beta * *c;
}

// Four sums, one per accumulator.
ZEMO_TARGET inline __m128 hsum4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
  // hadd works within 128-bit halves: lane q of each half of h holds the sum of that half of
  // accumulator q, so adding the two halves completes all four sums.
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
  return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// Eight weights of row w widened to float and dequantised.
ZEMO_TARGET inline __m256 wvec(const std::int8_t* w, __m256 inv) {
  // Loads exactly 8 bytes at any alignment, so a full vector inside a row never reads past the
  // row's end.
  std::int64_t bytes;
  std::memcpy(&bytes, w, 8);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes))), inv);
}

// MR rows (≤ 4) × four weight rows starting at j (nr of them real).
template <int MR>
ZEMO_TARGET void f32s8_tile(const float* a, int lda, int r0, const std::int8_t* w, const float* inv, int k, int j,
                            int nr, float* c, int ldc, bool accumulate) {
  const std::size_t sk = static_cast<std::size_t>(k);
  const std::int8_t* w0 = w + static_cast<std::size_t>(j) * sk;
  // In a narrow tile the missing rows get offset 0 and alias row j, as do their factors below, so
  // nothing past the last weight row is loaded. With nr = 2 the slots read rows j, j+1, j, j, and
  // the last two sums are dropped at the store.
  const std::size_t d1 = nr > 1 ? sk : 0, d2 = nr > 2 ? 2 * sk : 0, d3 = nr > 3 ? 3 * sk : 0;
  const __m256 i0 = _mm256_set1_ps(inv[j]), i1 = _mm256_set1_ps(inv[j + (nr > 1)]),
               i2 = _mm256_set1_ps(inv[j + (nr > 2 ? 2 : 0)]), i3 = _mm256_set1_ps(inv[j + (nr > 3 ? 3 : 0)]);
  const char* pf = reinterpret_cast<const char*>(w0 + 8 * sk);
  __m256 acc[MR][4];
  for (int r = 0; r < MR; ++r)
    for (int q = 0; q < 4; ++q) acc[r][q] = _mm256_setzero_ps();
  const int kv = k / 8 * 8;
  for (int t = 0; t < kv; t += 8) {
    // Once per 64 bytes, one cache line. Near the end of the weights these addresses lie past the
    // data, which is harmless because a prefetch never faults.
    if ((t & 63) == 0) {
      // Weight rows come from a file mapping: fetch two tiles ahead.
      _mm_prefetch(pf + t, _MM_HINT_T0);
      _mm_prefetch(pf + sk + t, _MM_HINT_T0);
      _mm_prefetch(pf + 2 * sk + t, _MM_HINT_T0);
      _mm_prefetch(pf + 3 * sk + t, _MM_HINT_T0);
    }
    const __m256 b0 = wvec(w0 + t, i0), b1 = wvec(w0 + d1 + t, i1), b2 = wvec(w0 + d2 + t, i2),
                 b3 = wvec(w0 + d3 + t, i3);
    for (int r = 0; r < MR; ++r) {
      const __m256 av = _mm256_loadu_ps(a + static_cast<std::size_t>(r0 + r) * lda + t);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
      acc[r][2] = _mm256_fmadd_ps(av, b2, acc[r][2]);
      acc[r][3] = _mm256_fmadd_ps(av, b3, acc[r][3]);
    }
  }
  const float iv[4] = {inv[j], inv[j + (nr > 1)], inv[j + (nr > 2 ? 2 : 0)], inv[j + (nr > 3 ? 3 : 0)]};
  const std::size_t doff[4] = {0, d1, d2, d3};
  for (int r = 0; r < MR; ++r) {
    float sum[4];
    _mm_storeu_ps(sum, hsum4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]));
    const float* ar = a + static_cast<std::size_t>(r0 + r) * lda;
    float* cr = c + static_cast<std::size_t>(r0 + r) * ldc + j;
    for (int q = 0; q < nr; ++q) {
      float s = sum[q];
      // The k % 8 leftover weights are added one by one: k = 20 gives kv = 16 and four scalar
      // steps. Only the nr real columns are finished and stored.
      for (int t = kv; t < k; ++t) s += ar[t] * (static_cast<float>(w0[doff[q] + t]) * iv[q]);
      cr[q] = accumulate ? cr[q] + s : s;
    }
  }
}

}  // namespace

// Blocks of 16 weight rows form the outer loop, so the same rows are reused from cache by every
// pair of activation rows. For columns 0 to 22 the blocks are 0–16 and 16–22, the second split
// into tiles of 4 and 2. r and j index the whole matrices, so c must point at the start of C, not
// of the range.
ZEMO_TARGET void f32s8_dot_avx2(const float* a, int lda, int r0, int r1, const std::int8_t* w, const float* inv,
                                int k, int n0, int n1, float* c, int ldc, bool accumulate) {
  for (int j0 = n0; j0 < n1; j0 += 16) {
    const int j1 = n1 - j0 < 16 ? n1 : j0 + 16;
    // Two rows a tile: 8 accumulators, 4 weight vectors, their 4 factors
    // and the row vector nearly fill AVX2's 16 registers.
    for (int r = r0; r < r1; r += 2) {
      for (int j = j0; j < j1; j += 4) {
        const int nr = j1 - j < 4 ? j1 - j : 4;
        if (r1 - r >= 2) f32s8_tile<2>(a, lda, r, w, inv, k, j, nr, c, ldc, accumulate);
        else f32s8_tile<1>(a, lda, r, w, inv, k, j, nr, c, ldc, accumulate);
      }
    }
  }
}

// Weight row c0 + c lands in output row c, packed k floats apart, so out needs room for cols·k
// floats. The vector part and the scalar tail both do one conversion and one multiplication per
// element.
ZEMO_TARGET void f32s8_dequant_avx2(const std::int8_t* w, const float* inv, int k, int c0, int cols, float* out) {
  const int kv = k / 8 * 8;
  for (int c = 0; c < cols; ++c) {
    const std::int8_t* wr = w + static_cast<std::size_t>(c0 + c) * k;
    float* o = out + static_cast<std::size_t>(c) * k;
    const __m256 iv = _mm256_set1_ps(inv[c0 + c]);
    const char* pf = reinterpret_cast<const char*>(wr + 4 * static_cast<std::size_t>(k));
    for (int t = 0; t < kv; t += 8) {
      if ((t & 63) == 0) _mm_prefetch(pf + t, _MM_HINT_T0);
      _mm256_storeu_ps(o + t, wvec(wr + t, iv));
    }
    for (int t = kv; t < k; ++t) o[t] = static_cast<float>(wr[t]) * inv[c0 + c];
  }
}

// C must not overlap A or B, since results are stored while later ones still read the inputs. With
// k = 0 the sums stay zero and C is just scaled by beta.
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
          // Masked-off lanes are not accessed and load as zero, so the tail adds nothing extra and
          // never touches memory beyond a row's k elements.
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
      // With 20 columns left the masks cover 8, 8, 4 and 0 lanes, and vecs below is 3, so the
      // empty one is never used.
      for (int q = 0; q < 4; ++q) mask[q] = tail_mask(n - j0 - 8 * q);
      __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      const int vecs = n - j0 >= 32 ? 4 : (n - j0 + 7) / 8;
      for (int t = 0; t < k; ++t) {
        const __m256 av = _mm256_broadcast_ss(ar + t);
        const float* br = b + static_cast<std::size_t>(t) * ldb + j0;
        // vecs is already 4 from 25 columns on, so the second test is what keeps 25 to 31
        // remaining columns on the masked loads; full loads there would run past the row.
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
