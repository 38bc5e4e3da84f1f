// Portable int8 kernel on the shared packed layout: exact int32 sums in
// plain C++ (the compiler vectorises what it can for the baseline ISA).
#include "nmt/kernels/gemm_s8_kernels.h"

namespace zemo::nmt::kernels::detail {

void s8_kernel_generic(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1, const S8Out& out) {
  const int groups = w.kp / 4;
  const int flip = in.is_u8 ? 128 : 0;
  for (int s = s0; s < s1; ++s) {
    const int np = w.block_panels(s);
    const std::int8_t* wb = w.block(s);
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* a = in.a + static_cast<std::size_t>(r) * in.lda;
      std::int32_t acc[kBlockCols] = {};
      for (int g = 0; g < groups; ++g) {
        int q[4];
        for (int j = 0; j < 4; ++j)
          q[j] = in.is_u8 ? static_cast<int>(a[4 * g + j]) - flip : static_cast<std::int8_t>(a[4 * g + j]);
        const std::int8_t* wg = wb + static_cast<std::size_t>(g) * np * 64;
        for (int c = 0; c < np * kPanelCols; ++c)
          acc[c] += q[0] * wg[4 * c] + q[1] * wg[4 * c + 1] + q[2] * wg[4 * c + 2] + q[3] * wg[4 * c + 3];
      }
      const int c0 = s * kBlockCols;
      for (int c = 0; c < np * kPanelCols && c0 + c < w.n; ++c) store_one(out, r, c0 + c, acc[c]);
    }
  }
}

}  // namespace zemo::nmt::kernels::detail
