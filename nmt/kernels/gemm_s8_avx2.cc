// Int8 kernel for AVX2 without VNNI: the same non-saturating scheme as the
// AVX-512BW kernel (|q| against sign-adjusted weights via vpsignb, so a
// vpmaddubsw pair is at most 2·128·127 = 32512), on 256-bit vectors: one
// vector is 8 columns × 4 k, a 16-column panel two vectors.
// Compiled for this ISA through target attributes; run only after the
// run-time check.
#include <immintrin.h>

#include <cstring>

#include "nmt/kernels/gemm_s8_kernels.h"

// GCC 12 flags its own _mm512_undefined_* helpers, and the vector ABI of
// these file-local helpers does not matter.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

#define ZEMO_TARGET __attribute__((target("avx2,fma")))

namespace zemo::nmt::kernels::detail {
namespace {

ZEMO_TARGET inline __m256i bcast4(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

ZEMO_TARGET inline __m256 load8(const float* p, bool full, __m256i mask) {
  return full ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}

ZEMO_TARGET inline void store8(const S8Out& out, int i, int j0, __m256i acc, int left, float ra) {
  const std::size_t at = static_cast<std::size_t>(i) * out.ldc + j0;
  const bool full = left >= 8;
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  if (!out.dq) {
    if (full)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.ci + at), acc);
    else
      _mm256_maskstore_epi32(reinterpret_cast<int*>(out.ci + at), mask, acc);
    return;
  }
  const Dequant& d = *out.dq;
  __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(acc), _mm256_set1_ps(ra));
  y = _mm256_div_ps(y, load8(d.w_scale + j0, full, mask));
  if (d.bias) y = _mm256_add_ps(y, load8(d.bias + j0, full, mask));
  if (d.relu) y = _mm256_max_ps(y, _mm256_setzero_ps());
  if (d.accumulate) y = _mm256_add_ps(load8(out.cf + at, full, mask), y);
  if (full)
    _mm256_storeu_ps(out.cf + at, y);
  else
    _mm256_maskstore_ps(out.cf + at, mask, y);
}

// MR rows × one 16-column panel (two vectors), whole k. PREP: rows from
// s8_prepare_avx2 (q and |q| ready, no per-broadcast xor and abs).
template <int MR, bool PREP>
ZEMO_TARGET void tile(const S8In& in, int r0, const S8Panels& w, int s, int np, int p, const S8Out& out) {
  const std::int8_t* wp = w.block(s) + p * 64;
  const int groups = w.kp / 4;
  const std::size_t stride = static_cast<std::size_t>(np) * 64;
  const std::uint8_t* a[MR];
  for (int r = 0; r < MR; ++r) a[r] = in.a + static_cast<std::size_t>(r0 + r) * in.lda;
  __m256i acc[MR][2];
  for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
  const __m256i flip = _mm256_set1_epi8(in.is_u8 ? static_cast<char>(0x80) : 0);
  const __m256i ones = _mm256_set1_epi16(1);
  for (int g = 0; g < groups; ++g) {
    const std::int8_t* wg = wp + g * stride;
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + 32));
    for (int r = 0; r < MR; ++r) {
      __m256i q, qa;
      if constexpr (PREP) {
        q = bcast4(a[r] + 4 * g);
        qa = bcast4(a[r] + in.abs_offset + 4 * g);
      } else {
        q = _mm256_xor_si256(bcast4(a[r] + 4 * g), flip);
        qa = _mm256_abs_epi8(q);
      }
      const __m256i p0 = _mm256_maddubs_epi16(qa, _mm256_sign_epi8(b0, q));
      const __m256i p1 = _mm256_maddubs_epi16(qa, _mm256_sign_epi8(b1, q));
      acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(p0, ones));
      acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(p1, ones));
    }
  }
  const int j0 = s * kBlockCols + p * kPanelCols;
  for (int r = 0; r < MR; ++r) {
    const float ra = out.dq ? 1.0f / out.dq->a_scale[r0 + r] : 0.0f;
    store8(out, r0 + r, j0, acc[r][0], w.n - j0, ra);
    if (w.n - j0 > 8) store8(out, r0 + r, j0 + 8, acc[r][1], w.n - j0 - 8, ra);
  }
}

template <bool PREP>
ZEMO_TARGET void panels(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1, const S8Out& out) {
  for (int s = s0; s < s1; ++s) {
    const int np = w.block_panels(s);
    for (int p = 0; p < np; ++p) {
      int r = r0;
      for (; r + 4 <= r1; r += 4) tile<4, PREP>(in, r, w, s, np, p, out);
      switch (r1 - r) {
        case 3: tile<3, PREP>(in, r, w, s, np, p, out); break;
        case 2: tile<2, PREP>(in, r, w, s, np, p, out); break;
        case 1: tile<1, PREP>(in, r, w, s, np, p, out); break;
        default: break;
      }
    }
  }
}

}  // namespace

ZEMO_TARGET void s8_kernel_avx2(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1,
                                const S8Out& out) {
  if (in.abs_offset) panels<true>(in, r0, r1, w, s0, s1, out);
  else panels<false>(in, r0, r1, w, s0, s1, out);
}

}  // namespace zemo::nmt::kernels::detail

// ---- weights read in place ----

namespace zemo::nmt::kernels::detail {
namespace {

#define ZEMO_INLINE ZEMO_TARGET inline __attribute__((always_inline))

ZEMO_INLINE __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// One 32-byte chunk of k at offset t: MR prepared rows (q at p, |q| at
// p + half) against two weight rows. Every vpmaddubsw pair is |q|·(±w),
// at most 2·128·127 = 32512: no saturation.
template <int MR>
ZEMO_INLINE void chunk2(__m256i* acc0, __m256i* acc1, __m256i b0, __m256i b1, const std::uint8_t* p, std::size_t ldp,
                        std::size_t half, std::size_t t) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (int r = 0; r < MR; ++r) {
    const __m256i q = load32(p + r * ldp + t);
    const __m256i qa = load32(p + r * ldp + half + t);
    acc0[r] = _mm256_add_epi32(acc0[r], _mm256_madd_epi16(_mm256_maddubs_epi16(qa, _mm256_sign_epi8(b0, q)), ones));
    acc1[r] = _mm256_add_epi32(acc1[r], _mm256_madd_epi16(_mm256_maddubs_epi16(qa, _mm256_sign_epi8(b1, q)), ones));
  }
}

// MR rows × weight rows w0, w1 over the whole k; h[r] gets the two rows'
// accumulators pairwise added (hadd), pf0/pf1 are rows fetched ahead.
template <int MR>
ZEMO_INLINE void dot2(const std::uint8_t* p, std::size_t ldp, std::size_t half, const std::int8_t* w0,
                      const std::int8_t* w1, int k, const char* pf0, const char* pf1, __m256i* h) {
  __m256i acc0[MR], acc1[MR];
  for (int r = 0; r < MR; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
  int t = 0;
  for (; t + 64 <= k; t += 64) {
    // Rows straight from a file mapping (4 KiB pages, where the hardware
    // prefetchers stop): fetch the rows two tiles on while these run.
    _mm_prefetch(pf0 + t, _MM_HINT_T0);
    _mm_prefetch(pf1 + t, _MM_HINT_T0);
    chunk2<MR>(acc0, acc1, load32(w0 + t), load32(w1 + t), p, ldp, half, t);
    chunk2<MR>(acc0, acc1, load32(w0 + t + 32), load32(w1 + t + 32), p, ldp, half, t + 32);
  }
  if (t + 32 <= k) {
    chunk2<MR>(acc0, acc1, load32(w0 + t), load32(w1 + t), p, ldp, half, t);
    t += 32;
  }
  if (t < k) {
    // The rows may end the mapping: copy the tail (zeros beyond k meet q = 0).
    alignas(32) std::int8_t tail[2][32] = {};
    std::memcpy(tail[0], w0 + t, static_cast<std::size_t>(k - t));
    std::memcpy(tail[1], w1 + t, static_cast<std::size_t>(k - t));
    chunk2<MR>(acc0, acc1, load32(tail[0]), load32(tail[1]), p, ldp, half, t);
  }
  for (int r = 0; r < MR; ++r) h[r] = _mm256_hadd_epi32(acc0[r], acc1[r]);
}

ZEMO_INLINE __m128 load4(const float* p, bool full, __m128i mask) {
  return full ? _mm_loadu_ps(p) : _mm_maskload_ps(p, mask);
}

// store8 for four columns (the same operations, lane for lane).
ZEMO_INLINE void store4(const S8Out& out, int i, int j0, __m128i acc, int nr, float ra) {
  const std::size_t at = static_cast<std::size_t>(i) * out.ldc + j0;
  const __m128i mask = _mm_cmpgt_epi32(_mm_set1_epi32(nr), _mm_setr_epi32(0, 1, 2, 3));
  const bool full = nr >= 4;
  if (!out.dq) {
    if (full) _mm_storeu_si128(reinterpret_cast<__m128i*>(out.ci + at), acc);
    else _mm_maskstore_epi32(reinterpret_cast<int*>(out.ci + at), mask, acc);
    return;
  }
  const Dequant& d = *out.dq;
  __m128 y = _mm_mul_ps(_mm_cvtepi32_ps(acc), _mm_set1_ps(ra));
  y = _mm_div_ps(y, _mm_blendv_ps(_mm_set1_ps(1.0f), load4(d.w_scale + j0, full, mask), _mm_castsi128_ps(mask)));
  if (d.bias) y = _mm_add_ps(y, load4(d.bias + j0, full, mask));
  if (d.relu) y = _mm_max_ps(y, _mm_setzero_ps());
  if (d.accumulate) y = _mm_add_ps(load4(out.cf + at, full, mask), y);
  if (full) _mm_storeu_ps(out.cf + at, y);
  else _mm_maskstore_ps(out.cf + at, mask, y);
}

// MR prepared rows (starting at row r) × weight rows [j, j + nr), nr ≤ 4; a
// narrower tile repeats its first row in the unused slots.
template <int MR>
ZEMO_TARGET void quad(const std::uint8_t* prep, std::size_t ldp, int r, const std::int8_t* w, int k, int j, int nr,
                      const S8Out& out) {
  const std::size_t sk = static_cast<std::size_t>(k), half = ldp / 2;
  const std::int8_t* w0 = w + static_cast<std::size_t>(j) * sk;
  const std::int8_t* w1 = w0 + (nr > 1 ? sk : 0);
  const std::int8_t* w2 = w0 + (nr > 2 ? 2 * sk : 0);
  const std::int8_t* w3 = w0 + (nr > 3 ? 3 * sk : 0);
  const char* pf = reinterpret_cast<const char*>(w0 + 8 * sk);
  const std::uint8_t* p = prep + static_cast<std::size_t>(r) * ldp;
  __m256i ha[MR], hb[MR];
  dot2<MR>(p, ldp, half, w0, w1, k, pf, pf + sk, ha);
  dot2<MR>(p, ldp, half, w2, w3, k, pf + 2 * sk, pf + 3 * sk, hb);
  for (int i = 0; i < MR; ++i) {
    const __m256i s = _mm256_hadd_epi32(ha[i], hb[i]);
    const __m128i v = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    const float ra = out.dq ? 1.0f / out.dq->a_scale[r + i] : 0.0f;
    store4(out, r + i, j, v, nr, ra);
  }
}

// 8×8 transpose of 32-bit elements: r[g] lane c = old r[c] lane g.
ZEMO_INLINE void transpose8(__m256i* r) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int q = 0; q < 2; ++q) {
    u[4 * q + 0] = _mm256_unpacklo_epi64(t[4 * q + 0], t[4 * q + 2]);
    u[4 * q + 1] = _mm256_unpackhi_epi64(t[4 * q + 0], t[4 * q + 2]);
    u[4 * q + 2] = _mm256_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm256_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
  for (int g = 0; g < 4; ++g) {
    r[g] = _mm256_permute2x128_si256(u[g], u[4 + g], 0x20);
    r[4 + g] = _mm256_permute2x128_si256(u[g], u[4 + g], 0x31);
  }
}

}  // namespace

ZEMO_TARGET void s8_prepare_avx2(const std::uint8_t* a, bool is_u8, int m, int k, int half, std::uint8_t* prep) {
  const __m256i flip = _mm256_set1_epi8(is_u8 ? static_cast<char>(0x80) : 0);
  for (int i = 0; i < m; ++i) {
    const std::uint8_t* src = a + static_cast<std::size_t>(i) * k;
    std::uint8_t* q = prep + static_cast<std::size_t>(i) * 2 * half;
    for (int t = 0; t < half; t += 32) {
      __m256i v;
      if (t + 32 <= k) {
        v = load32(src + t);
      } else {
        // Padding is q = 0 (u = 128 in the shifted form).
        alignas(32) std::uint8_t tmp[32];
        std::memset(tmp, is_u8 ? 0x80 : 0, 32);
        if (t < k) std::memcpy(tmp, src + t, static_cast<std::size_t>(k - t));
        v = load32(tmp);
      }
      v = _mm256_xor_si256(v, flip);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + t), v);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + half + t), _mm256_abs_epi8(v));
    }
  }
}

ZEMO_TARGET void s8_dot_avx2(const std::uint8_t* prep, int ldp, int r0, int r1, const std::int8_t* w, int k, int n0,
                             int n1, const S8Out& out) {
  // Column tiles outside, row groups inside: a tile's weight rows stay in L1
  // for every row group.
  for (int j0 = n0; j0 < n1; j0 += 16) {
    const int j1 = n1 - j0 < 16 ? n1 : j0 + 16;
    for (int r = r0; r < r1; r += 4) {
      for (int j = j0; j < j1; j += 4) {
        const int nr = j1 - j < 4 ? j1 - j : 4;
        switch (r1 - r) {
          case 1: quad<1>(prep, ldp, r, w, k, j, nr, out); break;
          case 2: quad<2>(prep, ldp, r, w, k, j, nr, out); break;
          case 3: quad<3>(prep, ldp, r, w, k, j, nr, out); break;
          default: quad<4>(prep, ldp, r, w, k, j, nr, out); break;
        }
      }
    }
  }
}

ZEMO_TARGET void s8_pack_block_avx2(const std::int8_t* w, int k, int kp, int c0, int cols, std::int8_t* out) {
  const int np = (cols + kPanelCols - 1) / kPanelCols;
  const int groups = kp / 4;
  const std::size_t stride = static_cast<std::size_t>(np) * 64;
  for (int h = 0; h < 2 * np; ++h) {  // halves of panels: 8 columns
    for (int t = 0; t < k; t += 32) {
      __m256i r[8];
      for (int c = 0; c < 8; ++c) {
        const int col = 8 * h + c;
        if (col >= cols) {
          r[c] = _mm256_setzero_si256();
          continue;
        }
        const std::int8_t* src = w + static_cast<std::size_t>(c0 + col) * k + t;
        if (t + 32 <= k) {
          r[c] = load32(src);
        } else {
          alignas(32) std::int8_t tmp[32] = {};
          std::memcpy(tmp, src, static_cast<std::size_t>(k - t));
          r[c] = load32(tmp);
        }
      }
      transpose8(r);
      const int g0 = t / 4;
      const int ng = groups - g0 < 8 ? groups - g0 : 8;
      std::int8_t* dst = out + static_cast<std::size_t>(g0) * stride + (h / 2) * 64 + (h % 2) * 32;
      for (int g = 0; g < ng; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * stride), r[g]);
    }
  }
}

}  // namespace zemo::nmt::kernels::detail
