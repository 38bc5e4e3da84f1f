// Int8 kernels for AVX-VNNI (256-bit vpdpbusd, as on Alder Lake and Zen 5):
// the AVX2 kernels with the sum of four products straight into int32.
// Activation preparation and block packing are the AVX2 ones.
// Compiled for this ISA through target attributes; run only after the
// run-time check.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "nmt/kernels/gemm_s8_kernels.h"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

#define ZEMO_TARGET __attribute__((target("avx2,fma,avxvnni")))
#define ZEMO_DOT4(acc, u, s) _mm256_dpbusd_avx_epi32(acc, u, s)
#define ZEMO_KERNEL_NAME s8_kernel_avx_vnni
#define ZEMO_DOT_NAME s8_dot_avx_vnni
#define ZEMO_S8_SHARED_ELSEWHERE 1

#include "nmt/kernels/gemm_s8_avx2.inc"
