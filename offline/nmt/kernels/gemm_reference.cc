// Plain reference loops behind the GEMM interface. Correct on every CPU;
// the fast backends replace these.
#include <cstring>
#include <vector>

#include "offline/nmt/kernels/gemm.h"

namespace zemo::nmt::kernels {

namespace {
int g_threads = 1;
}

// Values below 1 are stored as 1, so num_threads() returns at least 1. The loops below don't read
// the setting and run on the calling thread.
void set_num_threads(int n) { g_threads = n < 1 ? 1 : n; }
int num_threads() { return g_threads; }

struct PackedF32::Impl {
  std::vector<float> b;
};
struct PackedS8::Impl {
  std::vector<std::int8_t> b;
};

// These come after both Impl structs so that Impl is complete wherever impl_ is destroyed or
// moved.
PackedF32::PackedF32() = default;
PackedF32::~PackedF32() = default;
PackedF32::PackedF32(PackedF32&&) noexcept = default;
PackedF32& PackedF32::operator=(PackedF32&&) noexcept = default;
PackedS8::PackedS8() = default;
PackedS8::~PackedS8() = default;
PackedS8::PackedS8(PackedS8&&) noexcept = default;
PackedS8& PackedS8::operator=(PackedS8&&) noexcept = default;

PackedF32 PackedF32::pack(const float* b, int n, int k) {
  PackedF32 p;
  p.n_ = n;
  p.k_ = k;
  p.impl_ = std::make_unique<Impl>();
  // Copies n rows of k floats, so the source may be released afterwards. n is widened first, which
  // keeps the product out of int arithmetic.
  p.impl_->b.assign(b, b + static_cast<std::size_t>(n) * k);
  return p;
}

PackedS8 PackedS8::pack(const std::int8_t* b, int n, int k) {
  PackedS8 p;
  p.n_ = n;
  p.k_ = k;
  p.impl_ = std::make_unique<Impl>();
  p.impl_->b.assign(b, b + static_cast<std::size_t>(n) * k);
  return p;
}

void gemm_f32(int m, const float* a, const PackedF32& pb, float* c, bool accumulate) {
  const int n = pb.n(), k = pb.k();
  const float* b = pb.impl()->b.data();
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float s = 0;
      // Row j of the packed matrix holds the k weights of output column j, so both operands are
      // read sequentially.
      for (int t = 0; t < k; ++t) s += a[static_cast<std::size_t>(i) * k + t] * b[static_cast<std::size_t>(j) * k + t];
      float& out = c[static_cast<std::size_t>(i) * n + j];
      out = accumulate ? out + s : s;
    }
}

void gemm_s8(int m, const std::int8_t* a, const PackedS8& pb, std::int32_t* c) {
  const int n = pb.n(), k = pb.k();
  const std::int8_t* b = pb.impl()->b.data();
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      // One product is at most 16384 (-128 times -128), so the sum fits in 32 bits for k up to
      // 131071.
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
      // With trans_b, b is n rows of k values; otherwise it is k rows of n. ldb is the distance
      // between rows in both cases.
      for (int t = 0; t < k; ++t)
        s += a[static_cast<std::size_t>(i) * lda + t] *
             (trans_b ? b[static_cast<std::size_t>(j) * ldb + t] : b[static_cast<std::size_t>(t) * ldb + j]);
      float& out = c[static_cast<std::size_t>(i) * ldc + j];
      // With beta 0 the old value is not read, so c may start out uninitialised; multiplying a
      // stored NaN by 0 would give NaN.
      out = alpha * s + (beta == 0.0f ? 0.0f : beta * out);
    }
}

}  // namespace zemo::nmt::kernels
