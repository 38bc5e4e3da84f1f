// Internal: the packed int8 weight layout shared by our own kernels, and the
// kernel entry points (one translation unit per ISA).
//
// Layout: k is padded to kp (multiple of 4) and the columns are cut into
// blocks of 64 ("superpanels"), each up to 4 panels of 16 columns. Block s
// starts at s·(kp/4)·256 bytes; inside it, for every group g of 4 k-values,
// np·64 bytes: panel p, column c, k 4g+j at g·np·64 + p·64 + c·4 + j. One
// 64-byte load is then 16 columns × 4 consecutive k, the operand shape of
// vpdpbusd (and of vpmaddubsw + vpmaddwd); the whole block is one stream.
// Padding (k ≥ k, columns ≥ n) is zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nmt/kernels/gemm.h"

namespace zemo::nmt::kernels::detail {

constexpr int kBlockCols = 64;
constexpr int kPanelCols = 16;

struct S8Panels {
  const std::int8_t* data = nullptr;
  const std::int32_t* comp = nullptr;  // per column: −128·Σ_k w (used with u8 activations)
  int n = 0, k = 0, kp = 0;
  bool single_block = false;  // data holds only the block being computed (packed on the fly)
  int blocks() const { return (n + kBlockCols - 1) / kBlockCols; }
  const std::int8_t* block(int s) const {
    return single_block ? data : data + static_cast<std::size_t>(s) * (kp / 4) * (kBlockCols * 4);
  }
  int block_panels(int s) const {
    const int cols = n - s * kBlockCols < kBlockCols ? n - s * kBlockCols : kBlockCols;
    return (cols + kPanelCols - 1) / kPanelCols;
  }
};

// Where results go: int32 accumulators, or floats through the Dequant
// epilogue (when dq is set).
struct S8Out {
  std::int32_t* ci = nullptr;
  float* cf = nullptr;
  const Dequant* dq = nullptr;
  int ldc = 0;
};

// Activations for a kernel: m rows of `lda` bytes (lda ≥ kp, bytes ≥ k are
// zero or ignored because the weights are zero there). `is_u8` says the
// bytes are u = q + 128 rather than signed q.
struct S8In {
  const std::uint8_t* a = nullptr;
  int lda = 0;
  bool is_u8 = false;
  // AVX2 kernel only: nonzero when the rows come from s8_prepare_avx2 (signed
  // q, and |q| this many bytes further on).
  int abs_offset = 0;
  // Prepared rows only: no q is negative (a ReLU's output), so |q| = q and
  // the weights need no sign transfer (q = 0 contributes 0 either way).
  bool nonneg = false;
};

// Compute rows [r0, r1) × blocks [s0, s1).
using S8Kernel = void (*)(const S8In& in, int r0, int r1, const S8Panels& w, int s0, int s1, const S8Out& out);
// Which activation form each kernel wants (they convert the other on the fly
// when the caller's form differs, see gemm.cc).
void s8_kernel_generic(const S8In&, int, int, const S8Panels&, int, int, const S8Out&);
void s8_kernel_avx2(const S8In&, int, int, const S8Panels&, int, int, const S8Out&);
void s8_kernel_avx_vnni(const S8In&, int, int, const S8Panels&, int, int, const S8Out&);
void s8_kernel_avx512bw(const S8In&, int, int, const S8Panels&, int, int, const S8Out&);
void s8_kernel_avx512_vnni(const S8In&, int, int, const S8Panels&, int, int, const S8Out&);

// Weights read in place (row-major n×k int8 rows, any alignment), AVX-512 VNNI:
// rows [r0, r1) of u8 activations (lda bytes apart) times weight rows
// [n0, n1), one dot product per output; comp[j] = −128·Σ_k w[j][k], computed
// on the way and stored when fill_comp.
void s8_dot_avx512_vnni(const std::uint8_t* a, int lda, int r0, int r1, const std::int8_t* w, int k, int n0, int n1,
                        std::int32_t* comp, bool fill_comp, const S8Out& out);
// Writes weight rows [c0, c0 + cols) (cols ≤ 64) of row-major w as one block
// of the panel layout (kp / 4 groups, zero padding), with AVX-512, and their
// compensation −128·Σw to comp[0, cols).
void s8_pack_block_avx512(const std::int8_t* w, int k, int kp, int c0, int cols, std::int8_t* out,
                          std::int32_t* comp);

// Weights read in place, AVX2 (no VNNI): activations first prepared by
// s8_prepare_avx2 into rows of 2·half bytes (half = k rounded up to 32):
// signed q, then |q|, zero beyond k. Then s8_dot_avx2 computes prepared rows
// [r0, r1) (ldp = 2·half bytes apart) times row-major weight rows [n0, n1),
// one dot product per output, exact (|q|·(±w) pairs cannot saturate).
// s8_prepare_avx2 returns whether no q is negative; s8_dot_avx2 then takes
// `nonneg` and skips the sign transfer.
bool s8_prepare_avx2(const std::uint8_t* a, bool is_u8, int m, int k, int half, std::uint8_t* prep);
void s8_dot_avx2(const std::uint8_t* prep, int ldp, int r0, int r1, const std::int8_t* w, int k, int n0, int n1,
                 bool nonneg, const S8Out& out);
// The same for AVX-VNNI (vpdpbusd on the same prepared rows).
void s8_dot_avx_vnni(const std::uint8_t* prep, int ldp, int r0, int r1, const std::int8_t* w, int k, int n0, int n1,
                     bool nonneg, const S8Out& out);
// s8_pack_block_avx512 for AVX2, without the compensation (the AVX2 kernel
// takes signed activations and needs none).
void s8_pack_block_avx2(const std::int8_t* w, int k, int kp, int c0, int cols, std::int8_t* out);

// Float products on int8 weight rows read in place, AVX2 + FMA: C[r][j] =
// Σ_t A[r][t] · ((float)w[j][t] · inv[j]) (+ C when accumulate), rows
// [r0, r1) × columns [n0, n1).
void f32s8_dot_avx2(const float* a, int lda, int r0, int r1, const std::int8_t* w, const float* inv, int k, int n0,
                    int n1, float* c, int ldc, bool accumulate);
// Rows [c0, c0 + cols) of w dequantised into out (cols × k floats).
void f32s8_dequant_avx2(const std::int8_t* w, const float* inv, int k, int c0, int cols, float* out);

// gemm_f32_strided for CPUs with AVX2 and FMA.
void f32_strided_avx2(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, bool trans_b,
                      float beta, float* c, int ldc);

// Scalar epilogue for one element, the definition the vector ones follow.
inline void store_one(const S8Out& out, int i, int j, std::int32_t acc) {
  const std::size_t at = static_cast<std::size_t>(i) * out.ldc + j;
  if (!out.dq) {
    out.ci[at] = acc;
    return;
  }
  const Dequant& d = *out.dq;
  const float ra = 1.0f / d.a_scale[i];
  float y = (static_cast<float>(acc) * ra) / d.w_scale[j];
  if (d.bias) y = y + d.bias[j];
  if (d.relu) y = y > 0.0f ? y : 0.0f;
  if (d.accumulate) y = out.cf[at] + y;
  out.cf[at] = y;
}

}  // namespace zemo::nmt::kernels::detail
