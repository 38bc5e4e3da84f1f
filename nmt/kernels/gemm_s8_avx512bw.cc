// Int8 kernel for AVX-512BW without VNNI. vpmaddubsw adds pairs of u8×s8
// products into saturating int16 lanes; fed with u8 activations (up to 255)
// that can clip. Here it is fed |q| (at most 128) and the weights with q's
// sign moved onto them (|w| ≤ 127), so a pair is at most 2·128·127 = 32512
// and never saturates; vpmaddwd against ones then widens pairs to int32.
// Compiled for this ISA through target attributes; run only after the
// run-time check.
#include <immintrin.h>

#include <cstring>

#include "nmt/kernels/gemm_s8_kernels.h"

// GCC 12 flags its own _mm512_undefined_* helpers, and the vector ABI of
// these file-local helpers does not matter.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

#define ZEMO_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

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
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i zero = _mm512_setzero_si512();
  for (int g = 0; g < groups; ++g) {
    __m512i b[NP];
    for (int p = 0; p < NP; ++p) b[p] = _mm512_loadu_si512(wp + (static_cast<std::size_t>(g) * NP + p) * 64);
    for (int r = 0; r < MR; ++r) {
      __m512i q = bcast4(a[r] + 4 * g);
      if constexpr (U8) q = _mm512_xor_si512(q, flip);
      const __m512i qa = _mm512_abs_epi8(q);
      const __mmask64 neg = _mm512_movepi8_mask(q);
      for (int p = 0; p < NP; ++p) {
        const __m512i sw = _mm512_mask_sub_epi8(b[p], neg, zero, b[p]);
        const __m512i pairs = _mm512_maddubs_epi16(qa, sw);
        acc[r][p] = _mm512_add_epi32(acc[r][p], _mm512_madd_epi16(pairs, ones));
      }
    }
  }
  const int c0 = s * kBlockCols;
  for (int p = 0; p < NP; ++p) {
    const int j0 = c0 + p * kPanelCols;
    const int left = w.n - j0;
    const __mmask16 mask = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
    for (int r = 0; r < MR; ++r) {
      const float ra = out.dq ? 1.0f / out.dq->a_scale[r0 + r] : 0.0f;
      store16(out, r0 + r, j0, acc[r][p], mask, ra);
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

}  // namespace

ZEMO_TARGET void s8_kernel_avx512bw(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1,
                                    const S8Out& out) {
  if (in.is_u8)
    blocks<true>(in, r0, r1, w, s0, s1, out);
  else
    blocks<false>(in, r0, r1, w, s0, s1, out);
}

}  // namespace zemo::nmt::kernels::detail
