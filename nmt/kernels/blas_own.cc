// Without oneDNN: float products on the runtime's own kernels (the strided
// AVX2 kernel, or the reference loops on CPUs without AVX2); no outside int8 GEMM,
// so the int8 paths are all our own.
#include <stdexcept>

#include "nmt/kernels/blas.h"
#include "nmt/kernels/gemm.h"
#include "nmt/kernels/gemm_s8_kernels.h"

namespace zemo::nmt::kernels::blas {

namespace {

bool avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace

bool u8s8s32_exact() { return false; }

void sgemm(bool trans_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
           float* c, int ldc) {
  static const bool have_avx2 = avx2();
  if (have_avx2) {
    detail::f32_strided_avx2(m, n, k, alpha, a, lda, b, ldb, trans_b, beta, c, ldc);
    return;
  }
  reference::gemm_f32_strided(m, n, k, alpha, a, lda, b, ldb, trans_b, beta, c, ldc);
}

void gemm_u8s8s32(int, int, int, const std::uint8_t*, int, const std::int8_t*, int, std::int32_t*, int, const std::int32_t*) {
  throw std::logic_error("no outside int8 GEMM in this build");
}

void single_threaded() {}

}  // namespace zemo::nmt::kernels::blas
