// GEMM interface of the runtime. Weights are stored as [out, in] rows, so
// every product is C[m×n] = A[m×k] · Bᵀ with B of shape [n×k]. Weights are
// packed once at load into whatever layout the chosen backend wants.
//
// This header is the contract between the model code and the kernels; the
// implementations behind it may change (oneDNN, our own kernels, ISA
// dispatch) without touching callers.
//
// Threading: every function here may be called from one thread at a time
// per process (the runtime's inter_threads is 1); each GEMM splits its work
// over the pool sized by set_num_threads. None of them allocates per call
// once its scratch buffers have grown to the largest shape seen.
//
// Int8 paths (chosen at pack time, see Int8Path): all of them return the
// exact integer sum on every CPU. Without VNNI, products go through 16-bit
// lanes that cannot saturate (|a|·(±w) pairs, at most 2·128·127 < 2¹⁵).
//
// An int8 linear layer, fastest form: quantise each input row to the
// shifted u8 form (u = RNE(fma(x, 127/amax, 128)), what the x86 reference
// computes; it is not always q + 128) and call gemm_u8_dequant with the
// row scales, the weight scales, bias, ReLU and the residual (accumulate)
// fused. gemm_s8 / gemm_s8_dequant take signed q instead. Pack (or view)
// weights once at load; a PackedS8 holds the weights at most once (plus 4
// bytes per column).
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

namespace zemo::nmt::kernels {

// Number of threads GEMMs and other kernels may use (intra_threads).
void set_num_threads(int n);
int num_threads();

// Runs fn(begin, end) over disjoint chunks covering [0, n) on the pool (up
// to 4 chunks per thread, claimed in order by whichever thread is free, the
// calling thread included); returns when all are done. Chunk
// boundaries are multiples of `grain` (except the end). Called from inside a
// task it runs serially. fn must not throw.
using RangeFn = void (*)(void* ctx, int begin, int end);
void parallel_for_raw(int n, int grain, RangeFn fn, void* ctx);
template <class F>
void parallel_for(int n, F&& fn, int grain = 1) {
  using Fn = std::remove_reference_t<F>;
  parallel_for_raw(
      n, grain, [](void* ctx, int b, int e) { (*static_cast<Fn*>(ctx))(b, e); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// How int8 products are computed. Fixed per PackedS8 at pack time.
//   generic      portable C++ (any CPU)
//   avx2         own AVX2 kernel (vpabsb/vpsignb + vpmaddubsw + vpmaddwd);
//                weights read in place
//   avx_vnni     the same with the 256-bit vpdpbusd of AVX-VNNI
//   avx512bw     own AVX-512BW kernel (same scheme, 512-bit)
//   avx512_vnni  own AVX-512 VNNI kernel (vpdpbusd, u8 = q+128, compensation)
//   onednn       dnnl_gemm_u8s8s32 with the −128·Σw compensation; only
//                offered when oneDNN itself runs its VNNI kernels (exact)
enum class Int8Path { generic, avx2, avx_vnni, avx512bw, avx512_vnni, onednn };
const char* int8_path_name(Int8Path p);
// Best path this CPU (and the limits below) allows; what new packs use.
// Chosen once from cpuid, limited by ONEDNN_MAX_CPU_ISA / DNNL_MAX_CPU_ISA
// (AVX2 → avx2, AVX2_VNNI → avx_vnni, AVX512_CORE → avx512bw, SSE41/AVX →
// generic) and by ZEMO_FORCE_ISA=generic|avx2|avx_vnni|avx512|avx512_vnni|onednn
// (a forced path the CPU cannot run falls back to the next one in the enum's
// order that it can).
Int8Path int8_path();
// Test hook: use `p` for packs made from now on; returns the path actually
// selected (clamped to what the CPU and oneDNN support).
Int8Path set_int8_path(Int8Path p);
// Whether `p` can run exactly on this CPU/process.
bool int8_path_available(Int8Path p);

class PackedF32 {
 public:
  PackedF32();
  ~PackedF32();
  PackedF32(PackedF32&&) noexcept;
  PackedF32& operator=(PackedF32&&) noexcept;
  // B: n×k row-major. The data is copied (or re-laid out).
  static PackedF32 pack(const float* b, int n, int k);
  // B given as n×k int8 rows read in place (any alignment) and one factor
  // per row: B[j][t] = (float)q[j][t] · inv_scale[j], the float32 value of a
  // dequantised int8 weight. Both must outlive the result.
  static PackedF32 view_s8(const std::int8_t* q, const float* inv_scale, int n, int k);
  int n() const { return n_; }
  int k() const { return k_; }
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  int n_ = 0, k_ = 0;
  std::unique_ptr<Impl> impl_;
};

class PackedS8 {
 public:
  PackedS8();
  ~PackedS8();
  PackedS8(PackedS8&&) noexcept;
  PackedS8& operator=(PackedS8&&) noexcept;
  // B: n×k row-major signed int8 in [-127, 127]. Uses int8_path(). The
  // rows are copied (into panels, or as they are on the paths that read
  // rows in place).
  static PackedS8 pack(const std::int8_t* b, int n, int k);
  // Like pack, but the avx2, avx_vnni, avx512_vnni and onednn paths read `b`
  // in place (no copy; any alignment; `b` must outlive the result and every
  // product).
  // Their per-row compensation is computed on the first product.
  static PackedS8 view(const std::int8_t* b, int n, int k);
  int n() const { return n_; }
  int k() const { return k_; }
  Int8Path path() const;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  int n_ = 0, k_ = 0;
  std::unique_ptr<Impl> impl_;
};

// C = A · Bᵀ (C += when accumulate). A: m×k row-major, C: m×n row-major.
void gemm_f32(int m, const float* a, const PackedF32& b, float* c, bool accumulate = false);
// Exact int32 result of signed int8 A (m×k, values in [-127, 127]) times Bᵀ.
void gemm_s8(int m, const std::int8_t* a, const PackedS8& b, std::int32_t* c);
// Same for activations in the shifted form u = q + 128 (u in [0, 255], as the
// x86 quantiser writes them): C = Σ_k (u − 128)·B, exact.
void gemm_u8(int m, const std::uint8_t* a, const PackedS8& b, std::int32_t* c);

// Fused dequantisation of the int32 accumulators, in this operation order
// (no FMA), per row i and column j:
//   y = ((float)acc[i][j] * (1.0f / a_scale[i])) / w_scale[j]
//   y = y + bias[j]            if bias
//   y = max(y, 0)              if relu
//   y = c[i][j] + y            if accumulate (c holds the residual)
// c: m×n float row-major.
struct Dequant {
  const float* a_scale = nullptr;  // m values: the rows' quantisation scales (127/amax)
  const float* w_scale = nullptr;  // n values: the weight rows' scales
  const float* bias = nullptr;     // n values or null
  bool relu = false;
  bool accumulate = false;
};
void gemm_s8_dequant(int m, const std::int8_t* a, const PackedS8& b, const Dequant& dq, float* c);
void gemm_u8_dequant(int m, const std::uint8_t* a, const PackedS8& b, const Dequant& dq, float* c);

// Unpacked float product with arbitrary strides, for attention:
// C[m×n] = alpha · A[m×k] · op(B) (+ beta · C), op(B) = B[n×k]ᵀ when
// trans_b, else B[k×n]. Runs on the calling thread only (meant to be called
// per head from inside parallel_for, or through the batched form below).
void gemm_f32_strided(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                      bool trans_b, float beta, float* c, int ldc);
// `batch` independent strided products, matrix i at a + i·stride_a etc.,
// spread over the pool.
void gemm_f32_batched(int batch, int m, int n, int k, float alpha, const float* a, int lda, long stride_a,
                      const float* b, int ldb, long stride_b, bool trans_b, float beta, float* c, int ldc,
                      long stride_c);

// Plain loops, the definition of every result above; for tests.
namespace reference {
void gemm_f32(int m, int n, int k, const float* a, const float* b, float* c, bool accumulate);
void gemm_s8(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c);
void gemm_f32_strided(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                      bool trans_b, float beta, float* c, int ldc);
}  // namespace reference

}  // namespace zemo::nmt::kernels
