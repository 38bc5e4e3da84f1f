// Our GEMMs against oneDNN's own (dnnl_gemm_u8s8s32, dnnl_sgemm with its
// OpenMP threading) for the shapes of a Transformer-base decoder:
// m = beam × batch rows, (n, k) the projections (QKV 1536×512, 512×512,
// FFN 2048×512 and 512×2048, output 32000×512). Counter GOPS = 2·m·n·k per
// second / 1e9. Run: build-kernels/bin/kernels_bench [--benchmark_filter=...]
// and bench/kernels/compare.py for the ratio table.
#include <benchmark/benchmark.h>
#include <dnnl.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "nmt/kernels/gemm.h"

namespace {

using namespace zemo::nmt::kernels;

// Operands shared by all the packed and oneDNN benchmarks. a8 and af are m×k by rows; b8 and bf
// are n×k, row j holding the weights of output column j. comp, w_scale and bias have one entry per
// output column, a_scale one per row of a.
struct Data {
  std::vector<std::uint8_t> a8;
  std::vector<std::int8_t> b8;
  std::vector<float> af, bf;
  std::vector<std::int32_t> comp;
  std::vector<float> a_scale, w_scale, bias;
};

Data make(int m, int n, int k) {
  // The fixed seed gives both sides of a comparison the same operands for a given shape.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d8(-127, 127);
  std::uniform_real_distribution<float> df(-1.0f, 1.0f);
  Data d;
  d.a8.resize(static_cast<std::size_t>(m) * k);
  // Signed values in -127..127 are stored shifted by 128, as 1..255, because the left operand of
  // the product is unsigned.
  for (auto& x : d.a8) x = static_cast<std::uint8_t>(d8(rng) + 128);
  d.b8.resize(static_cast<std::size_t>(n) * k);
  for (auto& x : d.b8) x = static_cast<std::int8_t>(d8(rng));
  d.af.resize(d.a8.size());
  for (auto& x : d.af) x = df(rng);
  d.bf.resize(d.b8.size());
  for (auto& x : d.bf) x = df(rng);
  d.comp.resize(n);
  for (int j = 0; j < n; ++j) {
    std::int32_t s = 0;
    for (int t = 0; t < k; ++t) s += d.b8[static_cast<std::size_t>(j) * k + t];
    // The shift of 128 adds 128 times the sum of row j of b8 to each result in column j, and this
    // term cancels it. With k = 1, a value 3 stored as 131 and a weight 2: 131·2 - 128·2 = 6.
    d.comp[j] = -128 * s;
  }
  d.a_scale.assign(m, 3.0f);
  d.w_scale.assign(n, 50.0f);
  d.bias.assign(n, 0.5f);
  return d;
}

void set_ops(benchmark::State& st, int m, int n, int k) {
  // Starting with 2.0 keeps the product in double; 2·128·32000·512 is 4,194,304,000, too large for
  // a 32-bit int. The count is for one iteration, and the flag multiplies it by the iterations
  // before dividing by time.
  st.counters["GOPS"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Both thread settings outlast a benchmark, so each one sets both before its loop: here OpenMP
// gets one thread and our kernels t, while the oneDNN benchmarks do the reverse.
void ours_threads(int t) {
  omp_set_num_threads(1);
  set_num_threads(t);
}

void BM_ours_u8(benchmark::State& st) {
  const int m = st.range(0), n = st.range(1), k = st.range(2), t = st.range(3);
  ours_threads(t);
  const Data d = make(m, n, k);
  // Packing happens once, outside the timed loop, so only the multiplication is measured.
  const PackedS8 pb = PackedS8::pack(d.b8.data(), n, k);
  std::vector<std::int32_t> c(static_cast<std::size_t>(m) * n);
  for (auto _ : st) {
    gemm_u8(m, d.a8.data(), pb, c.data());
    benchmark::DoNotOptimize(c.data());
  }
  set_ops(st, m, n, k);
  // The label records which int8 path the matrix was packed for, since the figures depend on it.
  st.SetLabel(int8_path_name(pb.path()));
}

void BM_ours_u8_dequant(benchmark::State& st) {
  const int m = st.range(0), n = st.range(1), k = st.range(2), t = st.range(3);
  ours_threads(t);
  const Data d = make(m, n, k);
  const PackedS8 pb = PackedS8::pack(d.b8.data(), n, k);
  std::vector<float> c(static_cast<std::size_t>(m) * n);
  Dequant dq;
  // dq holds plain pointers into d, so d has to outlive the loop.
  dq.a_scale = d.a_scale.data();
  dq.w_scale = d.w_scale.data();
  dq.bias = d.bias.data();
  for (auto _ : st) {
    gemm_u8_dequant(m, d.a8.data(), pb, dq, c.data());
    benchmark::DoNotOptimize(c.data());
  }
  set_ops(st, m, n, k);
  st.SetLabel(int8_path_name(pb.path()));
}

void BM_onednn_u8s8s32(benchmark::State& st) {
  const int m = st.range(0), n = st.range(1), k = st.range(2), t = st.range(3);
  set_num_threads(1);
  omp_set_num_threads(t);
  const Data d = make(m, n, k);
  std::vector<std::int32_t> c(static_cast<std::size_t>(m) * n);
  for (auto _ : st) {
    // b8 is stored as n rows of k, hence 'T' with leading dimension k. 'R' adds comp as one row of
    // n offsets to every row of c, which removes the shift of a8. The matrix is passed unpacked,
    // so any packing the library does is timed.
    dnnl_gemm_u8s8s32('N', 'T', 'R', m, n, k, 1.0f, d.a8.data(), k, 0, d.b8.data(), k, 0, 0.0f, c.data(), n,
                      d.comp.data());
    benchmark::DoNotOptimize(c.data());
  }
  set_ops(st, m, n, k);
}

void BM_ours_f32(benchmark::State& st) {
  const int m = st.range(0), n = st.range(1), k = st.range(2), t = st.range(3);
  ours_threads(t);
  const Data d = make(m, n, k);
  const PackedF32 pb = PackedF32::pack(d.bf.data(), n, k);
  std::vector<float> c(static_cast<std::size_t>(m) * n);
  for (auto _ : st) {
    gemm_f32(m, d.af.data(), pb, c.data());
    benchmark::DoNotOptimize(c.data());
  }
  set_ops(st, m, n, k);
}

void BM_onednn_sgemm(benchmark::State& st) {
  const int m = st.range(0), n = st.range(1), k = st.range(2), t = st.range(3);
  set_num_threads(1);
  omp_set_num_threads(t);
  const Data d = make(m, n, k);
  std::vector<float> c(static_cast<std::size_t>(m) * n);
  for (auto _ : st) {
    // Beta 0 overwrites c, so iterations do not accumulate.
    dnnl_sgemm('N', 'T', m, n, k, 1.0f, d.af.data(), k, d.bf.data(), k, 0.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  set_ops(st, m, n, k);
}

// Attention-sized products on one thread: Q·Kᵀ (trans_b, k = head dim 64)
// and P·V (n = 64), for query rows m and t cached steps.
void BM_strided_f32(benchmark::State& st) {
  const int m = st.range(0), n = st.range(1), k = st.range(2);
  // The fourth argument is the transpose flag here, not a thread count as in the other benchmarks.
  const bool trans_b = st.range(3) != 0;
  ours_threads(1);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> df(-1.0f, 1.0f);
  std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(n) * k),
      c(static_cast<std::size_t>(m) * n);
  for (auto& x : a) x = df(rng);
  for (auto& x : b) x = df(rng);
  for (auto _ : st) {
    // With trans_b, b is n rows of k, otherwise k rows of n, so its stride changes but its n·k
    // elements fit either layout.
    gemm_f32_strided(m, n, k, 0.125f, a.data(), k, b.data(), trans_b ? k : n, trans_b, 0.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  set_ops(st, m, n, k);
}
// The shapes pair up: with 16 cached steps, {1, 16, 64, 1} scores one query against 16 keys, and
// {1, 64, 16, 0} combines 16 values of width 64.
BENCHMARK(BM_strided_f32)
    ->ArgNames({"m", "n", "k", "trans_b"})
    ->Args({1, 16, 64, 1})
    ->Args({1, 64, 16, 0})
    ->Args({1, 64, 64, 1})
    ->Args({1, 64, 64, 0})
    ->Args({32, 32, 64, 1})
    ->Args({32, 64, 32, 0});

// Registered shape by shape, ours next to oneDNN's, so that drift of a
// shared machine affects both sides of a ratio alike.
const bool registered = [] {
  using Fn = void (*)(benchmark::State&);
  // The kinds form the innermost loop below, so all five run back to back for one shape and thread
  // count.
  const std::pair<const char*, Fn> kinds[] = {{"BM_ours_u8", BM_ours_u8},
                                              {"BM_ours_u8_dequant", BM_ours_u8_dequant},
                                              {"BM_onednn_u8s8s32", BM_onednn_u8s8s32},
                                              {"BM_ours_f32", BM_ours_f32},
                                              {"BM_onednn_sgemm", BM_onednn_sgemm}};
  // Gives 2·4·5·5 = 200 benchmarks. Real time is used because the main thread's CPU time would
  // leave out work done on other threads.
  for (int t : {1, 2})
    for (int m : {1, 4, 16, 128})
      for (auto nk : {std::pair{512, 512}, std::pair{1536, 512}, std::pair{2048, 512}, std::pair{512, 2048},
                      std::pair{32000, 512}})
        for (const auto& [name, fn] : kinds)
          benchmark::RegisterBenchmark(name, fn)
              ->ArgNames({"m", "n", "k", "threads"})
              ->Args({m, nk.first, nk.second, t})
              ->UseRealTime();
  // The value itself carries nothing; initialising the constant runs the lambda before main, so
  // the benchmarks are registered by the time they are run.
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
