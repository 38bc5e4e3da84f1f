// Int8 kernel for AVX2 without VNNI: the same non-saturating scheme as the
// AVX-512BW kernel (|q| against sign-adjusted weights via vpsignb, so a
// vpmaddubsw pair is at most 2·128·127 = 32512), on 256-bit vectors: one
// vector is 8 columns × 4 k, a 16-column panel two vectors.
// Compiled for this ISA through target attributes; run only after the
// run-time check.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "nmt/kernels/gemm_s8_kernels.h"

// GCC 12 flags its own _mm512_undefined_* helpers, and the vector ABI of
// these file-local helpers does not matter.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

#define ZEMO_TARGET __attribute__((target("avx2,fma")))
#define ZEMO_DOT4(acc, u, s) _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1)))
#define ZEMO_KERNEL_NAME s8_kernel_avx2
#define ZEMO_DOT_NAME s8_dot_avx2

#include "nmt/kernels/gemm_s8_avx2.inc"

