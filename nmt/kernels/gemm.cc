// The GEMM backends behind gemm.h: run-time choice of the int8 path, weight
// packing, work splitting over the pool, and float products through the
// outside BLAS (blas.h).
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "common/platform/thread.h"
#include "nmt/kernels/blas.h"
#include "nmt/kernels/gemm.h"
#include "nmt/kernels/gemm_s8_kernels.h"
#include "nmt/kernels/threading.h"

namespace zemo::nmt::kernels {
namespace detail {

void configure_worker_thread() { blas::single_threaded(); }

void configure_calling_thread() {
  thread_local bool done = false;
  if (!done) {
    blas::single_threaded();
    done = true;
  }
}

}  // namespace detail

namespace {

using detail::kBlockCols;
using detail::kPanelCols;
using detail::S8In;
using detail::S8Out;
using detail::S8Panels;

// 64-byte aligned, uninitialised storage that only grows.
template <class T>
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : p_(o.p_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.cap_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      release(p_);
      p_ = o.p_;
      cap_ = o.cap_;
      o.p_ = nullptr;
      o.cap_ = 0;
    }
    return *this;
  }
  ~Buffer() { release(p_); }
  T* get(std::size_t n) {
    if (n > cap_) {
      release(p_);
      p_ = nullptr;
      cap_ = 0;
      const std::size_t bytes = ((n * sizeof(T) + 63) / 64) * 64;
      // Aligned operator new rather than aligned_alloc, which Windows' C
      // library lacks; it throws bad_alloc itself.
      p_ = static_cast<T*>(::operator new(bytes, std::align_val_t(64)));
      cap_ = n;
    }
    return p_;
  }
  T* data() const { return p_; }

 private:
  static void release(T* p) {
    if (p) ::operator delete(p, std::align_val_t(64));
  }
  T* p_ = nullptr;
  std::size_t cap_ = 0;
};

// ---- CPU features and the int8 path ----

struct Cpu {
  bool avx2 = false, avx_vnni = false, avx512bw = false, avx512vnni = false;
};

const Cpu& cpu() {
  static const Cpu c = [] {
    Cpu r;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    r.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    r.avx_vnni = r.avx2 && __builtin_cpu_supports("avxvnni");
    r.avx512bw = r.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                 __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    r.avx512vnni = r.avx512bw && __builtin_cpu_supports("avx512vnni");
#endif
    return r;
  }();
  return c;
}

std::string upper_env(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

bool onednn_exact() {
  static const bool exact = cpu().avx512vnni && blas::u8s8s32_exact();
  return exact;
}

Int8Path clamp(Int8Path p) {
  const Cpu& c = cpu();
  if (p == Int8Path::onednn && !onednn_exact()) p = Int8Path::avx512_vnni;
  if (p == Int8Path::avx512_vnni && !c.avx512vnni) p = Int8Path::avx512bw;
  if (p == Int8Path::avx512bw && !c.avx512bw) p = Int8Path::avx_vnni;
  if (p == Int8Path::avx_vnni && !c.avx_vnni) p = Int8Path::avx2;
  if (p == Int8Path::avx2 && !c.avx2) p = Int8Path::generic;
  return p;
}

Int8Path initial_path() {
  const std::string forced = upper_env("ZEMO_FORCE_ISA");
  if (!forced.empty()) {
    if (forced == "GENERIC") return Int8Path::generic;
    if (forced == "AVX2") return clamp(Int8Path::avx2);
    if (forced == "AVX_VNNI" || forced == "AVX2_VNNI") return clamp(Int8Path::avx_vnni);
    if (forced == "AVX512" || forced == "AVX512BW") return clamp(Int8Path::avx512bw);
    if (forced == "AVX512_VNNI") return clamp(Int8Path::avx512_vnni);
    if (forced == "ONEDNN") return clamp(Int8Path::onednn);
  }
  // The oneDNN ISA limit applies to our kernels too, so one variable gives
  // the behaviour of an older CPU everywhere.
  std::string limit = upper_env("ONEDNN_MAX_CPU_ISA");
  if (limit.empty()) limit = upper_env("DNNL_MAX_CPU_ISA");
  Int8Path best = Int8Path::avx512_vnni;
  if (limit == "SSE41" || limit == "AVX")
    best = Int8Path::generic;
  else if (limit == "AVX2")
    best = Int8Path::avx2;
  else if (limit == "AVX2_VNNI")
    best = Int8Path::avx_vnni;
  else if (limit == "AVX512_CORE")
    best = Int8Path::avx512bw;
  return clamp(best);
}

std::atomic<Int8Path>& current_path() {
  static std::atomic<Int8Path> p{initial_path()};
  return p;
}

detail::S8Kernel kernel_for(Int8Path p) {
  switch (p) {
    case Int8Path::avx2: return detail::s8_kernel_avx2;
    case Int8Path::avx_vnni: return detail::s8_kernel_avx_vnni;
    case Int8Path::avx512bw: return detail::s8_kernel_avx512bw;
    case Int8Path::avx512_vnni: return detail::s8_kernel_avx512_vnni;
    default: return detail::s8_kernel_generic;
  }
}

// Each thread's working buffers, made on its first product and freed when
// it ends (a platform slot, not thread_local: see ThreadSlot).
struct Scratch {
  Buffer<std::uint8_t> act;    // converted / padded activations
  Buffer<std::int8_t> block;   // one block of weights packed on the fly
  Buffer<std::int32_t> acc;    // int32 results on the oneDNN path with dequantisation
  Buffer<float> fblock;        // int8 weight rows dequantised for one sgemm call
};

Scratch& scratch() {
  // Never destroyed: threads may end after static destruction began.
  static platform::ThreadSlot* const slot = new platform::ThreadSlot([](void* p) { delete static_cast<Scratch*>(p); });
  auto* s = static_cast<Scratch*>(slot->get());
  if (!s) {
    s = new Scratch;
    slot->set(s);
  }
  return *s;
}

}  // namespace

const char* int8_path_name(Int8Path p) {
  switch (p) {
    case Int8Path::generic: return "generic";
    case Int8Path::avx2: return "avx2";
    case Int8Path::avx_vnni: return "avx_vnni";
    case Int8Path::avx512bw: return "avx512bw";
    case Int8Path::avx512_vnni: return "avx512_vnni";
    case Int8Path::onednn: return "onednn";
  }
  return "?";
}

Int8Path int8_path() { return current_path().load(std::memory_order_relaxed); }

Int8Path set_int8_path(Int8Path p) {
  p = clamp(p);
  current_path().store(p, std::memory_order_relaxed);
  return p;
}

bool int8_path_available(Int8Path p) { return clamp(p) == p; }

// ---- packing ----

struct PackedF32::Impl {
  Buffer<float> b;
  // Or int8 rows read in place with the reciprocal of each row's scale.
  const std::int8_t* q = nullptr;
  const float* inv = nullptr;
};

struct PackedS8::Impl {
  Int8Path path = Int8Path::generic;
  // Row-major n×k rows read in place (VNNI and oneDNN paths): the caller's,
  // or `data` when pack() made a copy. Other paths keep packed panels.
  const std::int8_t* rows = nullptr;
  Buffer<std::int8_t> data;
  Buffer<std::int32_t> comp;
  bool comp_ready = false;  // computed on first use for rows read in place
  S8Panels panels;
};

PackedF32::PackedF32() = default;
PackedF32::~PackedF32() = default;
PackedF32::PackedF32(PackedF32&&) noexcept = default;
PackedF32& PackedF32::operator=(PackedF32&&) noexcept = default;
PackedS8::PackedS8() = default;
PackedS8::~PackedS8() = default;
PackedS8::PackedS8(PackedS8&&) noexcept = default;
PackedS8& PackedS8::operator=(PackedS8&&) noexcept = default;

Int8Path PackedS8::path() const { return impl_ ? impl_->path : Int8Path::generic; }

PackedF32 PackedF32::pack(const float* b, int n, int k) {
  PackedF32 p;
  p.n_ = n;
  p.k_ = k;
  p.impl_ = std::make_unique<Impl>();
  const std::size_t count = static_cast<std::size_t>(n) * k;
  std::memcpy(p.impl_->b.get(count ? count : 1), b, count * sizeof(float));
  return p;
}

PackedF32 PackedF32::view_s8(const std::int8_t* b, const float* inv_scale, int n, int k) {
  PackedF32 p;
  p.n_ = n;
  p.k_ = k;
  p.impl_ = std::make_unique<Impl>();
  p.impl_->q = b;
  p.impl_->inv = inv_scale;
  return p;
}

namespace {

// Σ of k signed bytes (SSE2 is the x86-64 baseline).
std::int32_t row_sum(const std::int8_t* r, int k) {
  int t = 0;
  std::int32_t sum = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  for (; t + 16 <= k; t += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + t));
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_add_epi16(lo, hi), ones));
  }
  alignas(16) std::int32_t part[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(part), acc);
  sum = part[0] + part[1] + part[2] + part[3];
#endif
  for (; t < k; ++t) sum += r[t];
  return sum;
}

struct PackJob {
  const std::int8_t* b;
  std::int8_t* out;
  std::int32_t* comp;
  int n, k, kp;
};

// Writes every byte of blocks [s0, s1) (data or zero padding) and their
// compensation, reading each weight row once.
void pack_blocks(void* ctx, int s0, int s1) {
  const PackJob& j = *static_cast<const PackJob*>(ctx);
  const int groups = j.kp / 4, full = j.k / 4, tail = j.k % 4;
  for (int s = s0; s < s1; ++s) {
    const int cols = std::min(kBlockCols, j.n - s * kBlockCols);
    const int np = (cols + kPanelCols - 1) / kPanelCols;
    const std::size_t stride = static_cast<std::size_t>(np) * 64;
    std::int8_t* blk = j.out + static_cast<std::size_t>(s) * groups * (kBlockCols * 4);
    for (int c = 0; c < np * kPanelCols; ++c) {
      std::int8_t* d = blk + (c / kPanelCols) * 64 + (c % kPanelCols) * 4;
      const int col = s * kBlockCols + c;
      if (c >= cols) {
        for (int g = 0; g < groups; ++g) std::memset(d + g * stride, 0, 4);
        j.comp[col] = 0;
        continue;
      }
      const std::int8_t* r = j.b + static_cast<std::size_t>(col) * j.k;
      for (int g = 0; g < full; ++g) std::memcpy(d + g * stride, r + 4 * g, 4);
      if (tail) {
        std::int8_t q[4] = {0, 0, 0, 0};
        std::memcpy(q, r + 4 * full, tail);
        std::memcpy(d + full * stride, q, 4);
      }
      j.comp[col] = -128 * row_sum(r, j.k);
    }
    for (int c = np * kPanelCols; c < kBlockCols; ++c) j.comp[s * kBlockCols + c] = 0;
  }
}

bool reads_rows(Int8Path p) {
  return p == Int8Path::avx2 || p == Int8Path::avx_vnni || p == Int8Path::avx512_vnni || p == Int8Path::onednn;
}

// The 256-bit paths that read rows in place share one activation form.
bool prepared_rows(Int8Path p) { return p == Int8Path::avx2 || p == Int8Path::avx_vnni; }

}  // namespace

PackedS8 PackedS8::view(const std::int8_t* b, int n, int k) {
  if (!reads_rows(int8_path())) return pack(b, n, k);
  PackedS8 p;
  p.n_ = n;
  p.k_ = k;
  p.impl_ = std::make_unique<Impl>();
  Impl& im = *p.impl_;
  im.path = int8_path();
  im.rows = b;
  const int blocks = (n + kBlockCols - 1) / kBlockCols;
  im.comp.get(static_cast<std::size_t>(blocks) * kBlockCols + 1);
  im.panels = S8Panels{nullptr, im.comp.data(), n, k, (k + 3) / 4 * 4};
  return p;
}

PackedS8 PackedS8::pack(const std::int8_t* b, int n, int k) {
  if (reads_rows(int8_path())) {
    // A private copy of the rows, read in place like a view.
    PackedS8 p;
    Buffer<std::int8_t> copy;
    const std::size_t count = static_cast<std::size_t>(n) * k;
    std::memcpy(copy.get(count ? count : 1), b, count);
    p = view(copy.data(), n, k);
    p.impl_->data = std::move(copy);
    return p;
  }
  PackedS8 p;
  p.n_ = n;
  p.k_ = k;
  p.impl_ = std::make_unique<Impl>();
  Impl& im = *p.impl_;
  im.path = int8_path();
  const int blocks = (n + kBlockCols - 1) / kBlockCols;
  std::int32_t* comp = im.comp.get(static_cast<std::size_t>(blocks) * kBlockCols + 1);
  comp[static_cast<std::size_t>(blocks) * kBlockCols] = 0;
  const int kp = (k + 3) / 4 * 4;
  const std::size_t bytes = static_cast<std::size_t>(blocks) * (kp / 4) * (kBlockCols * 4);
  std::int8_t* out = im.data.get(bytes ? bytes : 1);
  PackJob job{b, out, comp, n, k, kp};
  // Whole blocks per thread; small matrices are not worth a wake-up.
  if (static_cast<long>(n) * k < (1L << 18))
    pack_blocks(&job, 0, blocks);
  else
    detail::parallel_for_chunks(blocks, 1, 8 * num_threads(), pack_blocks, &job);
  im.panels = S8Panels{out, comp, n, k, kp};
  return p;
}

// ---- int8 products ----

namespace {

struct S8Job {
  const S8In* in;
  const S8Panels* w;
  const S8Out* out;
  detail::S8Kernel kernel;
  int m;
  int threads;
  const PackedS8::Impl* rows = nullptr;  // weights read in place (packed block by block)
};

void s8_task(void* ctx, int t0, int t1) {
  const S8Job& j = *static_cast<const S8Job*>(ctx);
  const int blocks = j.w->blocks();
  for (int t = t0; t < t1; ++t) {
    if (blocks >= j.threads) {
      const int s0 = static_cast<int>(static_cast<long>(blocks) * t / j.threads);
      const int s1 = static_cast<int>(static_cast<long>(blocks) * (t + 1) / j.threads);
      j.kernel(*j.in, 0, j.m, *j.w, s0, s1, *j.out);
    } else {
      // Few column blocks: split the rows as well (in steps of 4, the tile height).
      const int nm = j.threads / blocks;
      const int bi = t % blocks, mi = t / blocks;
      if (mi >= nm) continue;
      const int units = (j.m + 3) / 4;
      const int r0 = std::min(j.m, static_cast<int>(static_cast<long>(units) * mi / nm) * 4);
      const int r1 = std::min(j.m, static_cast<int>(static_cast<long>(units) * (mi + 1) / nm) * 4);
      if (r0 < r1) j.kernel(*j.in, r0, r1, *j.w, bi, bi + 1, *j.out);
    }
  }
}

// Column blocks [b0, b1), all rows: the pieces handed out dynamically.
void s8_blocks_task(void* ctx, int b0, int b1) {
  const S8Job& j = *static_cast<const S8Job*>(ctx);
  j.kernel(*j.in, 0, j.m, *j.w, b0, b1, *j.out);
}

struct DnnlS8Job {
  const std::uint8_t* a;
  const PackedS8* b;
  std::int32_t* c;
  const S8Out* out;  // dequantisation target, or null
  int m;
  int threads;
};

void dnnl_s8_task(void* ctx, int t0, int t1) {
  const DnnlS8Job& j = *static_cast<const DnnlS8Job*>(ctx);
  const int n = j.b->n(), k = j.b->k();
  const S8Panels& w = j.b->impl()->panels;
  for (int t = t0; t < t1; ++t) {
    const int n0 = static_cast<int>(static_cast<long>(n / kPanelCols) * t / j.threads) * kPanelCols;
    const int n1 = t + 1 == j.threads ? n : static_cast<int>(static_cast<long>(n / kPanelCols) * (t + 1) / j.threads) * kPanelCols;
    if (n0 >= n1) continue;
    detail::configure_calling_thread();
    blas::gemm_u8s8s32(j.m, n1 - n0, k, j.a, k, j.b->impl()->rows + static_cast<std::size_t>(n0) * k, k, j.c + n0, n,
                       w.comp + n0);
    if (j.out)
      for (int i = 0; i < j.m; ++i)
        for (int col = n0; col < n1; ++col) detail::store_one(*j.out, i, col, j.c[static_cast<std::size_t>(i) * n + col]);
  }
}

// Up to this many activation rows, weights read in place go through one dot
// product per output; beyond, each block of 64 weight rows is packed on the
// fly (in L1/L2) and shared by all rows through the panel kernel.
constexpr int kDotRows = 16;

void comp_task(void* ctx, int j0, int j1) {
  PackedS8::Impl& im = *static_cast<PackedS8::Impl*>(ctx);
  std::int32_t* comp = im.comp.data();
  const int k = im.panels.k;
  for (int j = j0; j < j1; ++j) comp[j] = -128 * row_sum(im.rows + static_cast<std::size_t>(j) * k, k);
}

// The compensation of weights read in place, once, on first use.
void ensure_comp(const PackedS8& b) {
  PackedS8::Impl& im = *b.impl();
  if (im.comp_ready) return;
  const int n = b.n();
  std::int32_t* comp = im.comp.data();
  const int padded = (n + kBlockCols - 1) / kBlockCols * kBlockCols + 1;
  for (int j = n; j < padded; ++j) comp[j] = 0;
  if (static_cast<long>(n) * b.k() < (1L << 18))
    comp_task(&im, 0, n);
  else
    detail::parallel_for_chunks(n, 64, 4 * num_threads(), comp_task, &im);
  im.comp_ready = true;
}

struct DotJob {
  const std::uint8_t* a;
  int lda, m;
  PackedS8::Impl* w;
  const S8Out* out;
  bool fill_comp;
};

void dot_task(void* ctx, int n0, int n1) {
  const DotJob& j = *static_cast<const DotJob*>(ctx);
  detail::s8_dot_avx512_vnni(j.a, j.lda, 0, j.m, j.w->rows, j.w->panels.k, n0, n1, j.w->comp.data(), j.fill_comp,
                             *j.out);
}

struct Avx2DotJob {
  bool vnni, nonneg;
  const std::uint8_t* prep;
  int ldp, m;
  const std::int8_t* rows;
  int k;
  const S8Out* out;
};

void avx2_dot_task(void* ctx, int n0, int n1) {
  const Avx2DotJob& j = *static_cast<const Avx2DotJob*>(ctx);
  if (j.vnni) detail::s8_dot_avx_vnni(j.prep, j.ldp, 0, j.m, j.rows, j.k, n0, n1, j.nonneg, *j.out);
  else detail::s8_dot_avx2(j.prep, j.ldp, 0, j.m, j.rows, j.k, n0, n1, j.nonneg, *j.out);
}

void packed_blocks_task(void* ctx, int s0, int s1) {
  const S8Job& j = *static_cast<const S8Job*>(ctx);
  const S8Panels& w = *j.w;
  const PackedS8::Impl* im = j.rows;
  std::int8_t* buf = scratch().block.get(static_cast<std::size_t>(w.kp / 4) * (kBlockCols * 4));
  S8Panels one = w;
  one.data = buf;
  one.single_block = true;
  for (int s = s0; s < s1; ++s) {
    const int cols = std::min(kBlockCols, w.n - s * kBlockCols);
    if (prepared_rows(im->path)) {
      detail::s8_pack_block_avx2(im->rows, w.k, w.kp, s * kBlockCols, cols, buf);
    } else {
      // The block's compensation comes with the packing (the same bytes).
      detail::s8_pack_block_avx512(im->rows, w.k, w.kp, s * kBlockCols, cols, buf,
                                   const_cast<std::int32_t*>(w.comp) + s * kBlockCols);
    }
    j.kernel(*j.in, 0, j.m, one, s, s + 1, *j.out);
  }
}

void run_s8(int m, const std::uint8_t* a, bool is_u8, const PackedS8& b, const S8Out& out) {
  if (m <= 0 || b.n() <= 0) return;
  const PackedS8::Impl& im = *b.impl();
  const int k = b.k();
  const int threads = num_threads();
  if (im.rows && im.path == Int8Path::onednn) ensure_comp(b);
  if (im.rows && im.path == Int8Path::avx512_vnni) {
    // Every column's compensation is written on the way by whichever kernel
    // runs first (both read every weight byte); later products reuse it.
    PackedS8::Impl& wi = *b.impl();
    const bool fill = !wi.comp_ready;
    wi.comp_ready = true;
    const std::uint8_t* u = a;
    const int kp = im.panels.kp;
    const bool dot = m <= kDotRows;
    if (!is_u8 || (!dot && kp != k)) {
      // Shifted form, rows padded to whole groups of 4 for the panel kernel.
      const int lda = dot ? k : kp;
      std::uint8_t* conv = scratch().act.get(static_cast<std::size_t>(m) * lda + 1);
      for (int i = 0; i < m; ++i) {
        const std::uint8_t* src = a + static_cast<std::size_t>(i) * k;
        std::uint8_t* dst = conv + static_cast<std::size_t>(i) * lda;
        if (is_u8) std::memcpy(dst, src, k);
        else for (int t = 0; t < k; ++t) dst[t] = src[t] ^ 0x80u;
        if (lda > k) std::memset(dst + k, 0x80, lda - k);  // padding meets zero weights
      }
      u = conv;
    }
    const long work = static_cast<long>(m) * b.n() * k;
    if (dot) {
      DotJob job{u, k, m, &wi, &out, fill};
      if (threads == 1 || work < (1L << 16)) {
        dot_task(&job, 0, b.n());
        return;
      }
      // As the AVX2 dot products below: long streams per thread.
      detail::parallel_for_tapered(b.n(), kPanelCols, dot_task, &job);
      return;
    }
    const S8In in{u, is_u8 && kp == k ? k : kp, true};
    S8Job job{&in, &im.panels, &out, detail::s8_kernel_avx512_vnni, m, threads, &im};
    const int blocks = im.panels.blocks();
    if (threads == 1 || work < (1L << 16)) {
      packed_blocks_task(&job, 0, blocks);
      return;
    }
    const long pieces = std::clamp(work >> 18, static_cast<long>(threads), 8L * threads);
    detail::parallel_for_chunks(blocks, 1, static_cast<int>(pieces), packed_blocks_task, &job);
    return;
  }
  if (im.rows && prepared_rows(im.path) && m <= kDotRows) {
    const int half = (k + 31) / 32 * 32;
    std::uint8_t* prep = scratch().act.get(static_cast<std::size_t>(m) * 2 * half);
    const bool nonneg = detail::s8_prepare_avx2(a, is_u8, m, k, half, prep);
    Avx2DotJob job{im.path == Int8Path::avx_vnni, nonneg, prep, 2 * half, m, im.rows, k, &out};
    const long work = static_cast<long>(m) * b.n() * k;
    if (threads == 1 || work < (1L << 16)) {
      avx2_dot_task(&job, 0, b.n());
      return;
    }
    // One long stream of weight rows per thread: each piece ends the
    // prefetching of a stream and costs two contended atomics, which at 8 to
    // 16 pieces per product was some 5 % of a step.
    detail::parallel_for_tapered(b.n(), kPanelCols, avx2_dot_task, &job);
    return;
  }
  if (im.path == Int8Path::onednn) {
    const std::uint8_t* u = a;
    if (!is_u8) {
      std::uint8_t* conv = scratch().act.get(static_cast<std::size_t>(m) * k + 1);
      for (std::size_t i = 0; i < static_cast<std::size_t>(m) * k; ++i) conv[i] = a[i] ^ 0x80u;
      u = conv;
    }
    std::int32_t* c = out.dq ? scratch().acc.get(static_cast<std::size_t>(m) * b.n()) : out.ci;
    DnnlS8Job job{u, &b, c, out.dq ? &out : nullptr, m, threads};
    detail::configure_calling_thread();
    parallel_for_raw(threads, 1, dnnl_s8_task, &job);
    return;
  }
  S8In in{a, k, is_u8};
  const S8Panels& w = im.panels;
  const int half = (k + 31) / 32 * 32;
  if (im.rows && prepared_rows(im.path) && static_cast<long>(m) * 2 * half <= (16L << 20)) {
    // Signed rows and their magnitudes ready for every broadcast (the kernel
    // takes them in L2-sized chunks); only a huge batch converts on the fly
    // rather than doubling its rows in memory.
    std::uint8_t* prep = scratch().act.get(static_cast<std::size_t>(m) * 2 * half);
    const bool nonneg = detail::s8_prepare_avx2(a, is_u8, m, k, half, prep);
    in = S8In{prep, 2 * half, false, half, nonneg};
  } else if (w.kp != k) {
    // Pad rows to whole groups of 4 so the kernels' 4-byte loads stay inside.
    std::uint8_t* pad = scratch().act.get(static_cast<std::size_t>(m) * w.kp);
    for (int i = 0; i < m; ++i) {
      std::memcpy(pad + static_cast<std::size_t>(i) * w.kp, a + static_cast<std::size_t>(i) * k, k);
      std::memset(pad + static_cast<std::size_t>(i) * w.kp + k, 0, w.kp - k);
    }
    in.a = pad;
    in.lda = w.kp;
  }
  const detail::S8Kernel kernel = kernel_for(im.path);
  // Tiny products are not worth waking a thread for.
  const long work = static_cast<long>(m) * b.n() * k;
  if (im.rows) {
    // Weights read in place: each block of 64 rows packed on the fly (in
    // L1/L2) and shared by all activation rows.
    S8Job job{&in, &w, &out, kernel, m, threads, &im};
    if (threads == 1 || work < (1L << 16)) {
      packed_blocks_task(&job, 0, w.blocks());
      return;
    }
    const long pieces = std::clamp(work >> 18, static_cast<long>(threads), 8L * threads);
    detail::parallel_for_chunks(w.blocks(), 1, static_cast<int>(pieces), packed_blocks_task, &job);
    return;
  }
  if (threads == 1 || work < (1L << 16)) {
    kernel(in, 0, m, w, 0, w.blocks(), out);
    return;
  }
  S8Job job{&in, &w, &out, kernel, m, threads};
  if (w.blocks() >= 2 * threads) {
    // Several pieces per thread (about 2^18 multiply-adds or more each), so
    // the threads finish together even when one starts late.
    const long pieces = std::clamp(work >> 18, static_cast<long>(threads), 8L * threads);
    detail::parallel_for_chunks(w.blocks(), 1, static_cast<int>(pieces), s8_blocks_task, &job);
    return;
  }
  parallel_for_raw(threads, 1, s8_task, &job);
}

}  // namespace

void gemm_s8(int m, const std::int8_t* a, const PackedS8& b, std::int32_t* c) {
  S8Out out;
  out.ci = c;
  out.ldc = b.n();
  run_s8(m, reinterpret_cast<const std::uint8_t*>(a), false, b, out);
}

void gemm_u8(int m, const std::uint8_t* a, const PackedS8& b, std::int32_t* c) {
  S8Out out;
  out.ci = c;
  out.ldc = b.n();
  run_s8(m, a, true, b, out);
}

void gemm_s8_dequant(int m, const std::int8_t* a, const PackedS8& b, const Dequant& dq, float* c) {
  S8Out out;
  out.cf = c;
  out.dq = &dq;
  out.ldc = b.n();
  run_s8(m, reinterpret_cast<const std::uint8_t*>(a), false, b, out);
}

void gemm_u8_dequant(int m, const std::uint8_t* a, const PackedS8& b, const Dequant& dq, float* c) {
  S8Out out;
  out.cf = c;
  out.dq = &dq;
  out.ldc = b.n();
  run_s8(m, a, true, b, out);
}

// ---- float products (oneDNN) ----

namespace {

struct F32Job {
  int m;
  const float* a;
  const PackedF32* b;
  float* c;
  float beta;
  int threads;
};

void f32_task(void* ctx, int t0, int t1) {
  const F32Job& j = *static_cast<const F32Job*>(ctx);
  const int n = j.b->n(), k = j.b->k();
  for (int t = t0; t < t1; ++t) {
    const int n0 = static_cast<int>(static_cast<long>(n / kPanelCols) * t / j.threads) * kPanelCols;
    const int n1 = t + 1 == j.threads ? n : static_cast<int>(static_cast<long>(n / kPanelCols) * (t + 1) / j.threads) * kPanelCols;
    if (n0 >= n1) continue;
    detail::configure_calling_thread();
    blas::sgemm(true, j.m, n1 - n0, k, 1.0f, j.a, k, j.b->impl()->b.data() + static_cast<std::size_t>(n0) * k, k, j.beta,
                j.c + n0, n);
  }
}

}  // namespace

namespace {


struct F32S8Job {
  int m;
  const float* a;
  const PackedF32::Impl* w;
  int n, k, block;
  float* c;
  bool accumulate;
};

void f32s8_dot_task(void* ctx, int n0, int n1) {
  const F32S8Job& j = *static_cast<const F32S8Job*>(ctx);
  detail::f32s8_dot_avx2(j.a, j.k, 0, j.m, j.w->q, j.w->inv, j.k, n0, n1, j.c, j.n, j.accumulate);
}

// Blocks of weight rows dequantised into cache, each one product of all rows.
void f32s8_block_task(void* ctx, int b0, int b1) {
  const F32S8Job& j = *static_cast<const F32S8Job*>(ctx);
  float* buf = scratch().fblock.get(static_cast<std::size_t>(j.block) * j.k);
  detail::configure_calling_thread();
  for (int bi = b0; bi < b1; ++bi) {
    const int c0 = bi * j.block, cols = std::min(j.block, j.n - c0);
    if (cpu().avx2) {
      detail::f32s8_dequant_avx2(j.w->q, j.w->inv, j.k, c0, cols, buf);
    } else {
      for (int c = 0; c < cols; ++c)
        for (int t = 0; t < j.k; ++t)
          buf[static_cast<std::size_t>(c) * j.k + t] =
              static_cast<float>(j.w->q[static_cast<std::size_t>(c0 + c) * j.k + t]) * j.w->inv[c0 + c];
    }
    blas::sgemm(true, j.m, cols, j.k, 1.0f, j.a, j.k, buf, j.k, j.accumulate ? 1.0f : 0.0f, j.c + c0, j.n);
  }
}

// Up to this many rows, one dot product per output on the int8 rows.
constexpr int kF32DotRows = 16;

void gemm_f32_s8(int m, const float* a, const PackedF32& b, float* c, bool accumulate) {
  const int n = b.n(), k = b.k();
  const int threads = num_threads();
  const long work = static_cast<long>(m) * n * k;
  // Blocks of at most 1 MiB of floats (L2), whole panels of 16, and at
  // least four per thread so that every thread gets work.
  int block = std::max(kPanelCols, static_cast<int>((1L << 18) / std::max(k, 1)) / kPanelCols * kPanelCols);
  const int share = (n + 4 * threads - 1) / (4 * threads);
  block = std::min(block, std::max(kPanelCols, (share + kPanelCols - 1) / kPanelCols * kPanelCols));
  F32S8Job job{m, a, b.impl(), n, k, block, c, accumulate};
  if (m <= kF32DotRows && cpu().avx2) {
    if (threads == 1 || work < (1L << 16)) {
      f32s8_dot_task(&job, 0, n);
      return;
    }
    const long pieces = std::clamp(work >> 17, static_cast<long>(threads), 8L * threads);
    detail::parallel_for_chunks(n, kPanelCols, static_cast<int>(pieces), f32s8_dot_task, &job);
    return;
  }
  const int blocks = (n + block - 1) / block;
  if (threads == 1 || work < (1L << 16)) {
    f32s8_block_task(&job, 0, blocks);
    return;
  }
  detail::parallel_for_chunks(blocks, 1, std::min(blocks, 4 * threads), f32s8_block_task, &job);
}

}  // namespace

void gemm_f32(int m, const float* a, const PackedF32& b, float* c, bool accumulate) {
  if (m <= 0 || b.n() <= 0) return;
  if (b.impl()->q) {
    gemm_f32_s8(m, a, b, c, accumulate);
    return;
  }
  detail::configure_calling_thread();
  const int threads = num_threads();
  const long work = static_cast<long>(m) * b.n() * b.k();
  F32Job job{m, a, &b, c, accumulate ? 1.0f : 0.0f, threads};
  if (threads == 1 || work < (1L << 16) || b.n() < 2 * kPanelCols) {
    job.threads = 1;
    f32_task(&job, 0, 1);
    return;
  }
  parallel_for_raw(threads, 1, f32_task, &job);
}

void gemm_f32_strided(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                      bool trans_b, float beta, float* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  if (cpu().avx2) {
    detail::f32_strided_avx2(m, n, k, alpha, a, lda, b, ldb, trans_b, beta, c, ldc);
    return;
  }
  detail::configure_calling_thread();
  blas::sgemm(trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {

struct BatchedJob {
  int m, n, k;
  float alpha;
  const float* a;
  int lda;
  long sa;
  const float* b;
  int ldb;
  long sb;
  bool trans_b;
  float beta;
  float* c;
  int ldc;
  long sc;
};

void batched_task(void* ctx, int i0, int i1) {
  const BatchedJob& j = *static_cast<const BatchedJob*>(ctx);
  for (int i = i0; i < i1; ++i)
    gemm_f32_strided(j.m, j.n, j.k, j.alpha, j.a + i * j.sa, j.lda, j.b + i * j.sb, j.ldb, j.trans_b, j.beta,
                     j.c + i * j.sc, j.ldc);
}

}  // namespace

void gemm_f32_batched(int batch, int m, int n, int k, float alpha, const float* a, int lda, long stride_a,
                      const float* b, int ldb, long stride_b, bool trans_b, float beta, float* c, int ldc,
                      long stride_c) {
  if (batch <= 0) return;
  BatchedJob job{m, n, k, alpha, a, lda, stride_a, b, ldb, stride_b, trans_b, beta, c, ldc, stride_c};
  parallel_for_raw(batch, 1, batched_task, &job);
}

}  // namespace zemo::nmt::kernels
