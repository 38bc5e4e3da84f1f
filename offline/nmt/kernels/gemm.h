// GEMM interface of the runtime. Weights are stored as [out, in] rows, so
// every product is C[m×n] = A[m×k] · Bᵀ with B of shape [n×k]. Weights are
// packed once at load into whatever layout the chosen backend wants.
//
// This header is the contract between the model code and the kernels; the
// implementations behind it may change (oneDNN, our own kernels, ISA
// dispatch) without touching callers.
#pragma once

#include <cstdint>
#include <memory>

namespace zemo::nmt::kernels {

// Number of threads GEMMs and other kernels may use (intra_threads).
void set_num_threads(int n);
int num_threads();

class PackedF32 {
 public:
  PackedF32();
  ~PackedF32();
  PackedF32(PackedF32&&) noexcept;
  PackedF32& operator=(PackedF32&&) noexcept;
  // B: n×k row-major. The data is copied (or re-laid out).
  static PackedF32 pack(const float* b, int n, int k);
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
  // B: n×k row-major signed int8 in [-127, 127].
  static PackedS8 pack(const std::int8_t* b, int n, int k);
  int n() const { return n_; }
  int k() const { return k_; }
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

// Unpacked float product with arbitrary strides, for attention:
// C[m×n] = alpha · A[m×k] · op(B) (+ beta · C), op(B) = B[n×k]ᵀ when
// trans_b, else B[k×n].
void gemm_f32_strided(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                      bool trans_b, float beta, float* c, int ldc);

}  // namespace zemo::nmt::kernels
