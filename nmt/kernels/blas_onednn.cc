/*
 * Runs the float and u8×s8 matrix products through oneDNN, turning a failed status into an
 * exception, and reports whether its int8 product can be trusted to be exact.
 */
#include <dnnl.h>
#include <omp.h>

#include <stdexcept>
#include <string>

#include "nmt/kernels/blas.h"

namespace zemo::nmt::kernels::blas {

namespace {

void check(dnnl_status_t st, const char* what) {
  if (st != dnnl_success) throw std::runtime_error(std::string("oneDNN ") + what + " failed: status " + std::to_string(st));
}

bool cpu_vnni() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vnni");
#else
  return false;
#endif
}

}  // namespace

bool u8s8s32_exact() {
  // oneDNN's u8s8s32 GEMM is exact only with its VNNI kernels (isa bit 0x40:
  // avx512_core_vnni and above). avx2_vnni is not trusted here.
  static const bool exact = [] {
    single_threaded();
    const unsigned isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
    // Both must agree: a VNNI CPU still gives false when oneDNN's own ISA limit caps it below
    // VNNI.
    return cpu_vnni() && (isa & 0x40u) != 0 && isa != static_cast<unsigned>(dnnl_cpu_isa_all);
  }();
  return exact;
}

void sgemm(bool trans_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
           float* c, int ldc) {
  check(dnnl_sgemm('N', trans_b ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "dnnl_sgemm");
}

void gemm_u8s8s32(int m, int n, int k, const std::uint8_t* a, int lda, const std::int8_t* b, int ldb, std::int32_t* c,
                  int ldc, const std::int32_t* col_offset) {
  // With 'R', col_offset holds n values, one added to each column of every row. It cancels the
  // callers' +128 activation shift: activation -3 arrives as 125, and with weight 10 and offset
  // -1280 the result is 1250 - 1280 = -30.
  check(dnnl_gemm_u8s8s32('N', 'T', 'R', m, n, k, 1.0f, a, lda, 0, b, ldb, 0, 0.0f, c, ldc, col_offset),
        "dnnl_gemm_u8s8s32");
}

// OpenMP keeps this setting per calling thread, so each thread that runs products must call it
// itself.
void single_threaded() { omp_set_num_threads(1); }

}  // namespace zemo::nmt::kernels::blas
