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

// MR rows × one 16-column panel (two vectors), whole k.
template <int MR>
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
      const __m256i q = _mm256_xor_si256(bcast4(a[r] + 4 * g), flip);
      const __m256i qa = _mm256_abs_epi8(q);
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

}  // namespace

ZEMO_TARGET void s8_kernel_avx2(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1,
                                const S8Out& out) {
  for (int s = s0; s < s1; ++s) {
    const int np = w.block_panels(s);
    for (int p = 0; p < np; ++p) {
      int r = r0;
      for (; r + 4 <= r1; r += 4) tile<4>(in, r, w, s, np, p, out);
      switch (r1 - r) {
        case 3: tile<3>(in, r, w, s, np, p, out); break;
        case 2: tile<2>(in, r, w, s, np, p, out); break;
        case 1: tile<1>(in, r, w, s, np, p, out); break;
        default: break;
      }
    }
  }
}

}  // namespace zemo::nmt::kernels::detail
