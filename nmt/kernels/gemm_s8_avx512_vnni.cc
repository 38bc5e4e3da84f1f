// Int8 kernel for AVX-512 VNNI: vpdpbusd sums 4 u8×s8 products straight into
// int32 lanes (no 16-bit intermediate, hence exact). Activations are taken
// as u = q + 128; the per-column −128·Σw compensation restores Σ q·w.
// Compiled for this ISA only through target attributes; called only after
// the run-time check.
#include <immintrin.h>

#include <cstring>

#include "nmt/kernels/gemm_s8_kernels.h"

// GCC 12 flags its own _mm512_undefined_* helpers, and the vector ABI of
// these file-local helpers does not matter.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

#define ZEMO_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")))
#ifndef ZEMO_PF_TILES
#define ZEMO_PF_TILES 2
#endif

namespace zemo::nmt::kernels::detail {
namespace {

ZEMO_TARGET inline __m512i bcast4(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

ZEMO_TARGET inline void store16(const S8Out& out, int i, int j0, __m512i acc, __mmask16 mask, float ra) {
  const std::size_t at = static_cast<std::size_t>(i) * out.ldc + j0;
  if (!out.dq) {
    _mm512_mask_storeu_epi32(out.ci + at, mask, acc);
    return;
  }
  const Dequant& d = *out.dq;
  __m512 y = _mm512_mul_ps(_mm512_cvtepi32_ps(acc), _mm512_set1_ps(ra));
  y = _mm512_div_ps(y, _mm512_maskz_loadu_ps(mask, d.w_scale + j0));
  if (d.bias) y = _mm512_add_ps(y, _mm512_maskz_loadu_ps(mask, d.bias + j0));
  if (d.relu) y = _mm512_max_ps(y, _mm512_setzero_ps());
  if (d.accumulate) y = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, out.cf + at), y);
  _mm512_mask_storeu_ps(out.cf + at, mask, y);
}

// acc += Σ4 u8·s8, in place. Written as asm because GCC 12 copies the
// accumulator around the intrinsic (a register move per product).
ZEMO_TARGET inline __m512i dpbusd(__m512i acc, __m512i u, __m512i w) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(w));
  return acc;
}

// MR rows × NP panels of 16 columns (NP = the block's panel count), whole k.
// U8: activations already shifted (no per-broadcast xor).
template <int MR, int NP, bool U8>
ZEMO_TARGET void tile(const S8In& in, int r0, const S8Panels& w, int s, const S8Out& out) {
  const std::int8_t* wp = w.block(s);
  const int groups = w.kp / 4;
  const std::uint8_t* a[MR];
  for (int r = 0; r < MR; ++r) a[r] = in.a + static_cast<std::size_t>(r0 + r) * in.lda;
  __m512i acc[MR][NP];
  for (int r = 0; r < MR; ++r)
    for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_setzero_si512();
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int g = 0; g < groups; ++g) {
    __m512i b[NP];
    for (int p = 0; p < NP; ++p) b[p] = _mm512_loadu_si512(wp + (static_cast<std::size_t>(g) * NP + p) * 64);
    for (int r = 0; r < MR; ++r) {
      __m512i av = bcast4(a[r] + 4 * g);
      if constexpr (!U8) av = _mm512_xor_si512(av, flip);
      for (int p = 0; p < NP; ++p) acc[r][p] = dpbusd(acc[r][p], av, b[p]);
    }
  }
  const int c0 = s * kBlockCols;
  for (int p = 0; p < NP; ++p) {
    const int j0 = c0 + p * kPanelCols;
    const int left = w.n - j0;
    const __mmask16 mask = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
    const __m512i comp = _mm512_maskz_loadu_epi32(mask, w.comp + j0);
    for (int r = 0; r < MR; ++r) {
      const float ra = out.dq ? 1.0f / out.dq->a_scale[r0 + r] : 0.0f;
      store16(out, r0 + r, j0, _mm512_add_epi32(acc[r][p], comp), mask, ra);
    }
  }
}

template <int NP, bool U8>
ZEMO_TARGET void rows(const S8In& in, int r0, int r1, const S8Panels& w, int s, const S8Out& out) {
  int r = r0;
  for (; r + 4 <= r1; r += 4) tile<4, NP, U8>(in, r, w, s, out);
  switch (r1 - r) {
    case 3: tile<3, NP, U8>(in, r, w, s, out); break;
    case 2: tile<2, NP, U8>(in, r, w, s, out); break;
    case 1: tile<1, NP, U8>(in, r, w, s, out); break;
    default: break;
  }
}

template <bool U8>
ZEMO_TARGET void blocks(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1, const S8Out& out) {
  for (int s = s0; s < s1; ++s) {
    switch (w.block_panels(s)) {
      case 4: rows<4, U8>(in, r0, r1, w, s, out); break;
      case 3: rows<3, U8>(in, r0, r1, w, s, out); break;
      case 2: rows<2, U8>(in, r0, r1, w, s, out); break;
      default: rows<1, U8>(in, r0, r1, w, s, out); break;
    }
  }
}

// ---- weights read in place ----

// Four exact int32 sums (one per accumulator) in a 128-bit vector.
ZEMO_TARGET inline __m128i reduce4(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const __m512i t0 = _mm512_add_epi32(_mm512_unpacklo_epi32(a0, a1), _mm512_unpackhi_epi32(a0, a1));
  const __m512i t1 = _mm512_add_epi32(_mm512_unpacklo_epi32(a2, a3), _mm512_unpackhi_epi32(a2, a3));
  const __m512i u = _mm512_add_epi32(_mm512_unpacklo_epi64(t0, t1), _mm512_unpackhi_epi64(t0, t1));
  const __m256i v = _mm256_add_epi32(_mm512_castsi512_si256(u), _mm512_extracti64x4_epi64(u, 1));
  return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// store16 for four columns (the same operations, lane for lane).
ZEMO_TARGET inline void store4(const S8Out& out, int i, int j0, __m128i acc, __mmask8 mask, float ra) {
  const std::size_t at = static_cast<std::size_t>(i) * out.ldc + j0;
  if (!out.dq) {
    _mm_mask_storeu_epi32(out.ci + at, mask, acc);
    return;
  }
  const Dequant& d = *out.dq;
  __m128 y = _mm_mul_ps(_mm_cvtepi32_ps(acc), _mm_set1_ps(ra));
  y = _mm_div_ps(y, _mm_mask_loadu_ps(_mm_set1_ps(1.0f), mask, d.w_scale + j0));
  if (d.bias) y = _mm_add_ps(y, _mm_maskz_loadu_ps(mask, d.bias + j0));
  if (d.relu) y = _mm_max_ps(y, _mm_setzero_ps());
  if (d.accumulate) y = _mm_add_ps(_mm_maskz_loadu_ps(mask, out.cf + at), y);
  _mm_mask_storeu_ps(out.cf + at, mask, y);
}

// MR activation rows (≤ 4) × weight rows [n0, n1), four weight rows at a
// time, whole k in chunks of 64 bytes (the last one masked: bytes past k
// read as zero on both sides). A narrower last tile repeats its first row in
// the unused slots and stores only its own columns.
template <int MR, bool SUM>
ZEMO_TARGET void dot_rows(const std::uint8_t* a, int lda, int r0, const std::int8_t* w, int k, int n0, int n1,
                          std::int32_t* comp, const S8Out& out) {
  // SUM: the compensation of these columns is not known yet; it comes from
  // the same weight loads (Σ 1·w) and is stored for the other row groups.
  const __m512i ones = _mm512_set1_epi8(1);
  const std::uint8_t* ar = a + static_cast<std::size_t>(r0) * lda;
  const int chunks = (k + 63) / 64;
  const __mmask64 last = (k % 64) ? (~0ULL) >> (64 - k % 64) : ~0ULL;
  float ra[MR];
  for (int r = 0; r < MR; ++r) ra[r] = out.dq ? 1.0f / out.dq->a_scale[r0 + r] : 0.0f;
  const std::size_t sk = static_cast<std::size_t>(k);
  for (int j = n0; j < n1; j += 4) {
    const int nr = n1 - j < 4 ? n1 - j : 4;
    const std::int8_t* w0 = w + static_cast<std::size_t>(j) * sk;
    const std::size_t d1 = nr > 1 ? sk : 0, d2 = nr > 2 ? 2 * sk : 0, d3 = nr > 3 ? 3 * sk : 0;
    // The rows come straight from a file mapping (4 KiB pages, where the
    // hardware prefetchers stop): fetch later tiles' rows while this one runs.
    const char* pf = reinterpret_cast<const char*>(w0 + ZEMO_PF_TILES * 4 * sk);
    __m512i acc[MR][4];
    for (int r = 0; r < MR; ++r)
      for (int q = 0; q < 4; ++q) acc[r][q] = _mm512_setzero_si512();
    __m512i sum[4];
    for (int q = 0; q < 4; ++q) sum[q] = _mm512_setzero_si512();
    for (int c = 0; c < chunks; ++c) {
      const std::size_t t = static_cast<std::size_t>(c) * 64;
      const __mmask64 m = c + 1 < chunks ? ~0ULL : last;
      _mm_prefetch(pf + t, _MM_HINT_T0);
      _mm_prefetch(pf + sk + t, _MM_HINT_T0);
      _mm_prefetch(pf + 2 * sk + t, _MM_HINT_T0);
      _mm_prefetch(pf + 3 * sk + t, _MM_HINT_T0);
      const __m512i b0 = _mm512_maskz_loadu_epi8(m, w0 + t);
      const __m512i b1 = _mm512_maskz_loadu_epi8(m, w0 + d1 + t);
      const __m512i b2 = _mm512_maskz_loadu_epi8(m, w0 + d2 + t);
      const __m512i b3 = _mm512_maskz_loadu_epi8(m, w0 + d3 + t);
      if constexpr (SUM) {
        sum[0] = dpbusd(sum[0], ones, b0);
        sum[1] = dpbusd(sum[1], ones, b1);
        sum[2] = dpbusd(sum[2], ones, b2);
        sum[3] = dpbusd(sum[3], ones, b3);
      }
      for (int r = 0; r < MR; ++r) {
        const __m512i av = _mm512_maskz_loadu_epi8(m, ar + static_cast<std::size_t>(r) * lda + t);
        acc[r][0] = dpbusd(acc[r][0], av, b0);
        acc[r][1] = dpbusd(acc[r][1], av, b1);
        acc[r][2] = dpbusd(acc[r][2], av, b2);
        acc[r][3] = dpbusd(acc[r][3], av, b3);
      }
    }
    const __mmask8 mask = static_cast<__mmask8>((1u << nr) - 1);
    __m128i cv;
    if constexpr (SUM) {
      cv = _mm_mullo_epi32(reduce4(sum[0], sum[1], sum[2], sum[3]), _mm_set1_epi32(-128));
      _mm_mask_storeu_epi32(comp + j, mask, cv);
    } else {
      cv = _mm_maskz_loadu_epi32(mask, comp + j);
    }
    for (int r = 0; r < MR; ++r)
      store4(out, r0 + r, j, _mm_add_epi32(reduce4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]), cv), mask, ra[r]);
  }
}

// 16×16 transpose of 32-bit elements: out[g] lane c = in[c] lane g.
ZEMO_TARGET inline void transpose16(__m512i* r) {
  __m512i a[16], b[16];
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int q = 0; q < 4; ++q) {
    b[4 * q + 0] = _mm512_unpacklo_epi64(a[4 * q + 0], a[4 * q + 2]);
    b[4 * q + 1] = _mm512_unpackhi_epi64(a[4 * q + 0], a[4 * q + 2]);
    b[4 * q + 2] = _mm512_unpacklo_epi64(a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm512_unpackhi_epi64(a[4 * q + 1], a[4 * q + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i c0 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0xEE);
    const __m512i c2 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0xEE);
    r[0 + j] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    r[4 + j] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
    r[8 + j] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    r[12 + j] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
  }
}

}  // namespace

ZEMO_TARGET void s8_dot_avx512_vnni(const std::uint8_t* a, int lda, int r0, int r1, const std::int8_t* w, int k,
                                    int n0, int n1, std::int32_t* comp, bool fill_comp, const S8Out& out) {
  // Column tiles outside, row groups inside: a tile's weight rows stay in L1
  // for every row group.
  for (int j = n0; j < n1; j += 16) {
    const int j1 = n1 - j < 16 ? n1 : j + 16;
    int r = r0;
    bool fill = fill_comp;
    for (; r + 4 <= r1; r += 4) {
      if (fill) dot_rows<4, true>(a, lda, r, w, k, j, j1, comp, out);
      else dot_rows<4, false>(a, lda, r, w, k, j, j1, comp, out);
      fill = false;
    }
    switch (r1 - r) {
      case 3:
        if (fill) dot_rows<3, true>(a, lda, r, w, k, j, j1, comp, out);
        else dot_rows<3, false>(a, lda, r, w, k, j, j1, comp, out);
        break;
      case 2:
        if (fill) dot_rows<2, true>(a, lda, r, w, k, j, j1, comp, out);
        else dot_rows<2, false>(a, lda, r, w, k, j, j1, comp, out);
        break;
      case 1:
        if (fill) dot_rows<1, true>(a, lda, r, w, k, j, j1, comp, out);
        else dot_rows<1, false>(a, lda, r, w, k, j, j1, comp, out);
        break;
      default: break;
    }
  }
}

ZEMO_TARGET void s8_pack_block_avx512(const std::int8_t* w, int k, int kp, int c0, int cols, std::int8_t* out,
                                      std::int32_t* comp) {
  const int np = (cols + kPanelCols - 1) / kPanelCols;
  const int groups = kp / 4;
  const std::size_t stride = static_cast<std::size_t>(np) * 64;  // bytes per group of 4 k
  const __m512i ones = _mm512_set1_epi8(1);
  for (int p = 0; p < np; ++p) {
    const int pc = cols - p * kPanelCols < kPanelCols ? cols - p * kPanelCols : kPanelCols;
    __m512i colsum = _mm512_setzero_si512();  // lane c: Σ of column c so far
    for (int t = 0; t < k; t += 64) {
      const int left = k - t;
      const __mmask64 m = left >= 64 ? ~0ULL : (~0ULL) >> (64 - left);
      // Rows two panels on (in this block or the next one), ahead of their
      // use: they come from a file mapping, where the hardware prefetchers
      // stop at every 4 KiB page.
      const std::int8_t* ahead = w + static_cast<std::size_t>(c0 + (p + 2) * kPanelCols) * k + t;
      for (int c = 0; c < 16; ++c)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + static_cast<std::size_t>(c) * k), _MM_HINT_T0);
      __m512i r[16];
      for (int c = 0; c < 16; ++c)
        r[c] = c < pc ? _mm512_maskz_loadu_epi8(m, w + static_cast<std::size_t>(c0 + p * kPanelCols + c) * k + t)
                      : _mm512_setzero_si512();
      transpose16(r);
      const int g0 = t / 4;
      const int ng = groups - g0 < 16 ? groups - g0 : 16;
      std::int8_t* dst = out + static_cast<std::size_t>(g0) * stride + p * 64;
      for (int g = 0; g < ng; ++g) {
        _mm512_storeu_si512(dst + static_cast<std::size_t>(g) * stride, r[g]);
        colsum = dpbusd(colsum, ones, r[g]);
      }
    }
    const __mmask16 cm = static_cast<__mmask16>((1u << pc) - 1);
    _mm512_mask_storeu_epi32(comp + p * kPanelCols, cm, _mm512_mullo_epi32(colsum, _mm512_set1_epi32(-128)));
  }
}

ZEMO_TARGET void s8_kernel_avx512_vnni(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1,
                                       const S8Out& out) {
  if (in.is_u8)
    blocks<true>(in, r0, r1, w, s0, s1, out);
  else
    blocks<false>(in, r0, r1, w, s0, s1, out);
}

}  // namespace zemo::nmt::kernels::detail
