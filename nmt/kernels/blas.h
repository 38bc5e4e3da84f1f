// The outside BLAS behind the GEMMs: oneDNN where the build has it (Linux),
// the runtime's own float kernels where it has not (the Windows program,
// whose package mirror carries no oneDNN sources). Only gemm.cc uses this.
#pragma once

#include <cstdint>

namespace zemo::nmt::kernels::blas {

// Whether the u8·s8 → s32 product below exists and is exact on this CPU
// (oneDNN's VNNI kernels); false without oneDNN.
bool u8s8s32_exact();

// C = alpha · A · op(B) + beta · C, row-major; op(B) = Bᵀ when trans_b.
void sgemm(bool trans_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
           float* c, int ldc);

// C[m×n] = A(u8)[m×k] · B(s8)[n×k]ᵀ + col_offset[n], row-major. Only when
// u8s8s32_exact().
void gemm_u8s8s32(int m, int n, int k, const std::uint8_t* a, int lda, const std::int8_t* b, int ldb, std::int32_t* c,
                  int ldc, const std::int32_t* col_offset);

// Keeps the library's own threads out of a thread of our pool.
void single_threaded();

}  // namespace zemo::nmt::kernels::blas
