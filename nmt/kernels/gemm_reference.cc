// Plain reference loops: the definition of every GEMM result, for tests.
#include <cstddef>

#include "nmt/kernels/gemm.h"

namespace zemo::nmt::kernels::reference {

// Computes each element of C as one scalar sum over k, with no blocking or packing, for the
// contiguous float, int8 and strided float products. The float sums run strictly in index order,
// so vector code that adds in another order can differ from them in the last bits, while the int8
// sums must match exactly.
void gemm_f32(int m, int n, int k, const float* a, const float* b, float* c, bool accumulate) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float s = 0;
      for (int t = 0; t < k; ++t) s += a[static_cast<std::size_t>(i) * k + t] * b[static_cast<std::size_t>(j) * k + t];
      float& out = c[static_cast<std::size_t>(i) * n + j];
      out = accumulate ? out + s : s;
    }
}

void gemm_s8(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      // With inputs in [-127, 127] a product is at most 16129 in magnitude, so the sum cannot
      // overflow for k up to 133144.
      std::int32_t s = 0;
      for (int t = 0; t < k; ++t)
        s += static_cast<std::int32_t>(a[static_cast<std::size_t>(i) * k + t]) * b[static_cast<std::size_t>(j) * k + t];
      c[static_cast<std::size_t>(i) * n + j] = s;
    }
}

void gemm_f32_strided(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                      bool trans_b, float beta, float* c, int ldc) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float s = 0;
      for (int t = 0; t < k; ++t)
        s += a[static_cast<std::size_t>(i) * lda + t] *
             (trans_b ? b[static_cast<std::size_t>(j) * ldb + t] : b[static_cast<std::size_t>(t) * ldb + j]);
      float& out = c[static_cast<std::size_t>(i) * ldc + j];
      // Testing beta avoids 0 · NaN, which would carry old contents of C into the result.
      out = alpha * s + (beta == 0.0f ? 0.0f : beta * out);
    }
}

}  // namespace zemo::nmt::kernels::reference
