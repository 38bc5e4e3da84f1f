// Every GEMM path against the plain loops: int8 results must be exact on
// every path (random, extreme and saturation-provoking inputs, odd shapes,
// 1 and 2 threads); float results agree to rounding. The non-VNNI paths are
// also checked in child processes that force them through the environment.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nmt/kernels/gemm.h"
#include "tests/support/support.h"

namespace zemo::nmt::kernels {
namespace {

struct Shape {
  int m, n, k;
};

// Odd sizes on purpose: m = 1, n and k not multiples of 4/16/64, one block
// with a partial panel, k beyond one VNNI group, and model-like sizes; rows
// on both sides of the switch from one dot product per output to blocks
// packed on the fly (16/17), with k a multiple of 4 or not, and many rows
// of a long k (130 × 1101), whose prepared AVX2 form the kernel takes in
// chunks.
const Shape kShapes[] = {{1, 1, 1},    {1, 16, 4},    {1, 17, 3},    {2, 63, 5},     {3, 64, 64},
                         {4, 100, 37}, {5, 130, 513}, {6, 200, 130}, {9, 512, 512},  {4, 97, 2048},
                         {33, 80, 96}, {1, 1000, 31}, {16, 70, 37},  {17, 70, 37},   {17, 66, 64},
                         {40, 129, 515}, {130, 70, 1101}};

const Int8Path kPaths[] = {Int8Path::generic,  Int8Path::avx2,        Int8Path::avx_vnni,
                           Int8Path::avx512bw, Int8Path::avx512_vnni, Int8Path::onednn};

std::vector<std::int8_t> random_s8(std::size_t n, std::mt19937& rng, int lo = -127, int hi = 127) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = static_cast<std::int8_t>(d(rng));
  return v;
}

std::vector<std::int32_t> reference_s8(const Shape& s, const std::vector<std::int8_t>& a,
                                       const std::vector<std::int8_t>& b) {
  std::vector<std::int32_t> c(static_cast<std::size_t>(s.m) * s.n);
  reference::gemm_s8(s.m, s.n, s.k, a.data(), b.data(), c.data());
  return c;
}

std::vector<std::uint8_t> shifted(const std::vector<std::int8_t>& q) {
  std::vector<std::uint8_t> u(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) u[i] = static_cast<std::uint8_t>(q[i] + 128);
  return u;
}

// Packs with `path` and checks gemm_s8 and gemm_u8 against the loops.
void expect_exact(Int8Path path, const Shape& s, const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b,
                  const std::string& what) {
  ASSERT_EQ(set_int8_path(path), path);
  const PackedS8 pb = PackedS8::pack(b.data(), s.n, s.k);
  ASSERT_EQ(pb.path(), path);
  const auto want = reference_s8(s, a, b);
  std::vector<std::int32_t> got(want.size(), 0x5a5a5a5a);
  gemm_s8(s.m, a.data(), pb, got.data());
  EXPECT_EQ(got, want) << what << " gemm_s8 " << int8_path_name(path) << " m=" << s.m << " n=" << s.n << " k=" << s.k;
  const auto u = shifted(a);
  std::fill(got.begin(), got.end(), 0x5a5a5a5a);
  gemm_u8(s.m, u.data(), pb, got.data());
  EXPECT_EQ(got, want) << what << " gemm_u8 " << int8_path_name(path) << " m=" << s.m << " n=" << s.n << " k=" << s.k;
}

class Int8PathTest : public ::testing::TestWithParam<Int8Path> {
 protected:
  void SetUp() override {
    saved_ = int8_path();
    if (!int8_path_available(GetParam())) GTEST_SKIP() << int8_path_name(GetParam()) << " not available on this CPU";
  }
  void TearDown() override {
    set_int8_path(saved_);
    set_num_threads(1);
  }
  Int8Path saved_ = Int8Path::generic;
};

TEST_P(Int8PathTest, RandomInputsAreExactForOddShapesAndThreadCounts) {
  std::mt19937 rng(7);
  for (int threads : {1, 2}) {
    set_num_threads(threads);
    for (const Shape& s : kShapes) {
      const auto a = random_s8(static_cast<std::size_t>(s.m) * s.k, rng);
      const auto b = random_s8(static_cast<std::size_t>(s.n) * s.k, rng);
      expect_exact(GetParam(), s, a, b, "random, " + std::to_string(threads) + " threads");
    }
  }
}

// Activations without a negative value (a ReLU's output) take a path of
// their own on AVX2; a single negative value anywhere in the batch must
// send the whole product back to the sign-transferring one.
TEST_P(Int8PathTest, ActivationsWithoutNegativesAreExact) {
  std::mt19937 rng(13);
  for (int threads : {1, 2}) {
    set_num_threads(threads);
    for (const Shape& s : kShapes) {
      auto a = random_s8(static_cast<std::size_t>(s.m) * s.k, rng, 0, 127);
      const auto b = random_s8(static_cast<std::size_t>(s.n) * s.k, rng);
      expect_exact(GetParam(), s, a, b, "non-negative, " + std::to_string(threads) + " threads");
      a[a.size() / 2] = -127;
      expect_exact(GetParam(), s, a, b, "one negative, " + std::to_string(threads) + " threads");
    }
  }
}

// Rows whose prepared AVX2 form (q and |q|, 2·4128 bytes a row here) would
// pass 16 MiB are converted on the fly instead: both sides of that switch.
TEST_P(Int8PathTest, BatchesTooLargeToPrepareAreExact) {
  std::mt19937 rng(11);
  set_num_threads(2);
  for (const Shape& s : {Shape{2032, 9, 4097}, Shape{2033, 9, 4097}}) {
    const auto a = random_s8(static_cast<std::size_t>(s.m) * s.k, rng);
    const auto b = random_s8(static_cast<std::size_t>(s.n) * s.k, rng);
    expect_exact(GetParam(), s, a, b, "large batch");
  }
}

// Weights read in place get their compensation from whichever product comes
// first (one dot product per output, or blocks packed on the fly); the other
// kind must then find it right.
TEST_P(Int8PathTest, FirstProductOfEitherKindLeavesTheOthersExact) {
  std::mt19937 rng(9);
  set_num_threads(2);
  const int n = 70, k = 37;
  const auto b = random_s8(static_cast<std::size_t>(n) * k, rng);
  for (const std::vector<int>& order : {std::vector<int>{3, 20, 3, 40}, std::vector<int>{20, 3, 40, 1}}) {
    ASSERT_EQ(set_int8_path(GetParam()), GetParam());
    const PackedS8 pb = PackedS8::view(b.data(), n, k);
    for (int m : order) {
      const auto a = random_s8(static_cast<std::size_t>(m) * k, rng);
      const Shape s{m, n, k};
      const auto want = reference_s8(s, a, b);
      std::vector<std::int32_t> got(want.size());
      gemm_u8(m, shifted(a).data(), pb, got.data());
      EXPECT_EQ(got, want) << int8_path_name(GetParam()) << " m=" << m << " after " << order[0];
    }
  }
}

// A saturating u8×s8 pair sum (vpmaddubsw): u0·w0 + u1·w1 clipped to int16
// for adjacent k, the sequence exact kernels must not reproduce.
std::int32_t saturating_dot(const std::uint8_t* u, const std::int8_t* w, int k, std::int32_t comp) {
  std::int32_t acc = 0;
  for (int t = 0; t < k; t += 2) {
    int pair = u[t] * w[t] + (t + 1 < k ? u[t + 1] * w[t + 1] : 0);
    pair = pair > 32767 ? 32767 : pair < -32768 ? -32768 : pair;
    acc += pair;
  }
  return acc + comp;
}

// Uniform extremes. In the shifted form u = q + 128, q = +127 gives u = 255
// and every adjacent pair u·w + u·w = ±64770 clips in 16 bits; q = −127/−128
// gives u = 1/0, whose pairs stay small (they exercise the sign handling of
// the signed kernels instead, |q| = 128 included).
struct Extreme {
  const char* name;
  int a_value;  // every activation
  int w_value;  // every weight
  bool clips;   // whether the saturating sequence goes wrong here
};
const Extreme kExtremes[] = {{"+127 x +127", 127, 127, true},    {"+127 x -127", 127, -127, true},
                             {"-127 x +127", -127, 127, false},  {"-127 x -127", -127, -127, false},
                             {"-128 x -127", -128, -127, false}, {"-128 x +127", -128, 127, false}};

TEST_P(Int8PathTest, ExtremeValuesThatWouldSaturateAreExact) {
  for (int threads : {1, 2}) {
    set_num_threads(threads);
    for (const Shape s : {Shape{1, 64, 512}, Shape{5, 33, 2048}, Shape{4, 17, 7}}) {
      for (const Extreme& e : kExtremes) {
        std::vector<std::int8_t> a(static_cast<std::size_t>(s.m) * s.k, static_cast<std::int8_t>(e.a_value));
        std::vector<std::int8_t> b(static_cast<std::size_t>(s.n) * s.k, static_cast<std::int8_t>(e.w_value));
        // gemm_s8 takes [-127, 127] only; -128 goes through gemm_u8 (u = 0) alone.
        const auto want = reference_s8(s, a, b);
        ASSERT_EQ(set_int8_path(GetParam()), GetParam());
        const PackedS8 pb = PackedS8::pack(b.data(), s.n, s.k);
        std::vector<std::int32_t> got(want.size());
        if (e.a_value != -128) {
          gemm_s8(s.m, a.data(), pb, got.data());
          EXPECT_EQ(got, want) << e.name << " gemm_s8 " << int8_path_name(GetParam()) << " k=" << s.k;
        }
        const auto u = shifted(a);
        gemm_u8(s.m, u.data(), pb, got.data());
        EXPECT_EQ(got, want) << e.name << " gemm_u8 " << int8_path_name(GetParam()) << " k=" << s.k;
      }
    }
  }
}

TEST(SaturationModel, TheClippingCasesWouldBeCaught) {
  // Equality with the loops on the cases marked `clips` rules out the
  // saturating sequence: it gives a different sum on each of them.
  for (const Extreme& e : kExtremes) {
    for (int k : {2, 7, 512, 2048}) {
      std::vector<std::int8_t> a(k, static_cast<std::int8_t>(e.a_value)), w(k, static_cast<std::int8_t>(e.w_value));
      const auto u = shifted(a);
      std::int32_t exact = 0, wsum = 0;
      for (int t = 0; t < k; ++t) {
        exact += a[t] * w[t];
        wsum += w[t];
      }
      EXPECT_EQ(saturating_dot(u.data(), w.data(), k, -128 * wsum) != exact, e.clips) << e.name << " k=" << k;
    }
  }
}

TEST_P(Int8PathTest, RandomExtremeMixturesAreExact) {
  // Values only from {−127, −1, 0, 1, 127}: runs of equal large values, sign
  // changes inside groups of four.
  std::mt19937 rng(11);
  const std::int8_t vals[] = {-127, -1, 0, 1, 127};
  std::uniform_int_distribution<int> pick(0, 4);
  set_num_threads(2);
  for (const Shape s : {Shape{7, 129, 1000}, Shape{1, 48, 2048}}) {
    std::vector<std::int8_t> a(static_cast<std::size_t>(s.m) * s.k), b(static_cast<std::size_t>(s.n) * s.k);
    for (auto& x : a) x = vals[pick(rng)];
    for (auto& x : b) x = vals[pick(rng)];
    expect_exact(GetParam(), s, a, b, "extreme mixture");
  }
}

// The fused epilogue, written out in the documented operation order.
float dequant_one(std::int32_t acc, float a_scale, float w_scale, const float* bias, bool relu, float* residual) {
  volatile float ra = 1.0f / a_scale;  // volatile: keep each step its own rounding
  volatile float y = static_cast<float>(acc) * ra;
  y = y / w_scale;
  if (bias) y = y + *bias;
  if (relu) y = y > 0.0f ? y : 0.0f;
  if (residual) y = *residual + y;
  return y;
}

TEST_P(Int8PathTest, FusedDequantisationMatchesTheOperationOrderBitForBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> scale(0.5f, 300.0f), val(-2.0f, 2.0f);
  struct Flags {
    bool bias, relu, accumulate;
  };
  for (int threads : {1, 2}) {
    set_num_threads(threads);
    for (const Shape s : {Shape{1, 17, 33}, Shape{6, 130, 512}}) {
      const auto a = random_s8(static_cast<std::size_t>(s.m) * s.k, rng);
      const auto b = random_s8(static_cast<std::size_t>(s.n) * s.k, rng);
      const auto acc = reference_s8(s, a, b);
      std::vector<float> as(s.m), ws(s.n), bias(s.n), resid(static_cast<std::size_t>(s.m) * s.n);
      for (auto& x : as) x = scale(rng);
      for (auto& x : ws) x = scale(rng);
      for (auto& x : bias) x = val(rng) * 1000.0f;
      for (auto& x : resid) x = val(rng);
      ASSERT_EQ(set_int8_path(GetParam()), GetParam());
      const PackedS8 pb = PackedS8::pack(b.data(), s.n, s.k);
      for (const Flags f : {Flags{false, false, false}, Flags{true, false, false}, Flags{true, true, false},
                            Flags{false, true, true}, Flags{true, true, true}}) {
        Dequant dq;
        dq.a_scale = as.data();
        dq.w_scale = ws.data();
        dq.bias = f.bias ? bias.data() : nullptr;
        dq.relu = f.relu;
        dq.accumulate = f.accumulate;
        std::vector<float> want(acc.size());
        for (int i = 0; i < s.m; ++i)
          for (int j = 0; j < s.n; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * s.n + j;
            want[at] = dequant_one(acc[at], as[i], ws[j], f.bias ? &bias[j] : nullptr, f.relu,
                                   f.accumulate ? &resid[at] : nullptr);
          }
        for (bool u8 : {false, true}) {
          std::vector<float> got = resid;
          if (u8) {
            const auto u = shifted(a);
            gemm_u8_dequant(s.m, u.data(), pb, dq, got.data());
          } else {
            gemm_s8_dequant(s.m, a.data(), pb, dq, got.data());
          }
          ASSERT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)))
              << int8_path_name(GetParam()) << (u8 ? " u8" : " s8") << " bias=" << f.bias << " relu=" << f.relu
              << " accumulate=" << f.accumulate << " m=" << s.m;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, Int8PathTest, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(int8_path_name(info.param)); });

TEST(Int8Dispatch, ForcedPathsFallBackToWhatTheCpuRuns) {
  const Int8Path saved = int8_path();
  for (Int8Path p : kPaths) {
    const Int8Path got = set_int8_path(p);
    EXPECT_TRUE(int8_path_available(got));
    // The enum lists the paths in fallback order.
    EXPECT_LE(static_cast<int>(got), static_cast<int>(p)) << int8_path_name(p);
    if (int8_path_available(p)) {
      EXPECT_EQ(got, p);
    }
  }
  EXPECT_TRUE(int8_path_available(Int8Path::generic));
  set_int8_path(saved);
}

// ---- child processes: the environment forces the non-VNNI paths ----

std::string self_exe() { return test::self_program().string(); }

// Runs in a child only (ZEMO_EXPECT_PATH set): the default path must be the
// expected one and exact on the extreme inputs.
TEST(GemmChild, DefaultPathIsTheForcedOneAndExact) {
  const char* expect = std::getenv("ZEMO_EXPECT_PATH");
  if (!expect) GTEST_SKIP() << "child-process test";
  EXPECT_STREQ(int8_path_name(int8_path()), expect);
  std::mt19937 rng(5);
  set_num_threads(2);
  for (const Shape s : {Shape{4, 130, 512}, Shape{1, 64, 2048}}) {
    std::vector<std::int8_t> a(static_cast<std::size_t>(s.m) * s.k, 127), b(static_cast<std::size_t>(s.n) * s.k, 127);
    expect_exact(int8_path(), s, a, b, "child extreme");
    expect_exact(int8_path(), s, random_s8(a.size(), rng), random_s8(b.size(), rng), "child random");
  }
}

struct ChildCase {
  std::map<std::string, std::string> env;
  Int8Path needs;  // skipped when the CPU lacks it
  const char* expect;
};

TEST(Int8Dispatch, EnvironmentForcesEachPathInAChildProcess) {
  const ChildCase cases[] = {
      {{{"ZEMO_FORCE_ISA", "generic"}}, Int8Path::generic, "generic"},
      {{{"ZEMO_FORCE_ISA", "avx2"}}, Int8Path::avx2, "avx2"},
      {{{"ZEMO_FORCE_ISA", "avx_vnni"}}, Int8Path::avx_vnni, "avx_vnni"},
      {{{"ONEDNN_MAX_CPU_ISA", "AVX2_VNNI"}, {"DNNL_MAX_CPU_ISA", "AVX2_VNNI"}}, Int8Path::avx_vnni, "avx_vnni"},
      {{{"ZEMO_FORCE_ISA", "avx512"}}, Int8Path::avx512bw, "avx512bw"},
      {{{"ZEMO_FORCE_ISA", "avx512_vnni"}}, Int8Path::avx512_vnni, "avx512_vnni"},
      {{{"ONEDNN_MAX_CPU_ISA", "AVX2"}, {"DNNL_MAX_CPU_ISA", "AVX2"}}, Int8Path::avx2, "avx2"},
      {{{"ONEDNN_MAX_CPU_ISA", "AVX512_CORE"}, {"DNNL_MAX_CPU_ISA", "AVX512_CORE"}}, Int8Path::avx512bw, "avx512bw"},
  };
  for (const ChildCase& c : cases) {
    if (!int8_path_available(c.needs)) continue;
    test::RunOptions opt;
    opt.env = c.env;
    opt.env["ZEMO_EXPECT_PATH"] = c.expect;
    opt.env.emplace("ZEMO_FORCE_ISA", "");  // empty counts as unset: the parent's choice must not leak in
    const auto r = test::run({self_exe(), "--gtest_filter=GemmChild.DefaultPathIsTheForcedOneAndExact"}, opt);
    EXPECT_EQ(r.status, 0) << c.expect << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

// ---- float ----

std::vector<float> random_f32(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, int k, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  const float tol = 1e-5f * static_cast<float>(k) + 1e-5f;
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

TEST(GemmF32, MatchesTheLoopsWithAndWithoutAccumulate) {
  std::mt19937 rng(1);
  for (int threads : {1, 2}) {
    set_num_threads(threads);
    for (const Shape& s : kShapes) {
      const auto a = random_f32(static_cast<std::size_t>(s.m) * s.k, rng);
      const auto b = random_f32(static_cast<std::size_t>(s.n) * s.k, rng);
      const PackedF32 pb = PackedF32::pack(b.data(), s.n, s.k);
      for (bool acc : {false, true}) {
        const auto init = random_f32(static_cast<std::size_t>(s.m) * s.n, rng);
        std::vector<float> want = init, got = init;
        if (!acc) std::fill(got.begin(), got.end(), std::numeric_limits<float>::quiet_NaN());
        reference::gemm_f32(s.m, s.n, s.k, a.data(), b.data(), want.data(), acc);
        gemm_f32(s.m, a.data(), pb, got.data(), acc);
        expect_close(got, want, s.k,
                     "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) + " k=" + std::to_string(s.k) +
                         " acc=" + std::to_string(acc) + " threads=" + std::to_string(threads));
      }
    }
  }
  set_num_threads(1);
}

// Int8 rows read in place with a factor per row: the product of the float
// rows (float)q · inv, on both sides of the switch to dequantised blocks.
TEST(GemmF32, Int8RowsMatchTheLoopsOnTheirDequantisedValues) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> scale(20.0f, 400.0f);
  for (int threads : {1, 2}) {
    set_num_threads(threads);
    for (const Shape& s : kShapes) {
      const auto a = random_f32(static_cast<std::size_t>(s.m) * s.k, rng);
      const auto q = random_s8(static_cast<std::size_t>(s.n) * s.k, rng);
      std::vector<float> inv(s.n), b(q.size());
      for (int j = 0; j < s.n; ++j) {
        inv[j] = 1.0f / scale(rng);
        for (int t = 0; t < s.k; ++t)
          b[static_cast<std::size_t>(j) * s.k + t] = static_cast<float>(q[static_cast<std::size_t>(j) * s.k + t]) * inv[j];
      }
      const PackedF32 pb = PackedF32::view_s8(q.data(), inv.data(), s.n, s.k);
      for (bool acc : {false, true}) {
        const auto init = random_f32(static_cast<std::size_t>(s.m) * s.n, rng);
        std::vector<float> want = init, got = init;
        if (!acc) std::fill(got.begin(), got.end(), std::numeric_limits<float>::quiet_NaN());
        reference::gemm_f32(s.m, s.n, s.k, a.data(), b.data(), want.data(), acc);
        gemm_f32(s.m, a.data(), pb, got.data(), acc);
        expect_close(got, want, s.k,
                     "int8 rows m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) + " k=" + std::to_string(s.k) +
                         " acc=" + std::to_string(acc) + " threads=" + std::to_string(threads));
      }
    }
  }
  set_num_threads(1);
}

TEST(GemmF32, StridedAndBatchedMatchTheLoops) {
  std::mt19937 rng(2);
  struct Case {
    int m, n, k;
    bool trans_b;
    float alpha, beta;
  };
  const Case cases[] = {{1, 7, 64, true, 0.125f, 0.0f}, {4, 9, 64, false, 1.0f, 0.0f}, {3, 33, 5, true, 1.0f, 1.0f},
                        {5, 1, 17, false, -2.0f, 0.5f}, {5, 64, 19, false, 1.0f, 0.0f}, {3, 70, 9, false, 0.5f, 1.0f},
                        {2, 6, 64, true, 0.125f, 0.0f}};
  set_num_threads(2);
  for (const Case& c : cases) {
    // Strides wider than the rows: the padding must stay untouched.
    const int lda = c.k + 3, ldb = (c.trans_b ? c.k : c.n) + 5, ldc = c.n + 2;
    const int brows = c.trans_b ? c.n : c.k;
    const int batch = 3;
    const long sa = static_cast<long>(c.m) * lda + 1, sb = static_cast<long>(brows) * ldb + 2,
               sc = static_cast<long>(c.m) * ldc + 3;
    const auto a = random_f32(sa * batch, rng);
    const auto b = random_f32(sb * batch, rng);
    auto init = random_f32(sc * batch, rng);
    std::vector<float> want = init;
    for (int i = 0; i < batch; ++i)
      reference::gemm_f32_strided(c.m, c.n, c.k, c.alpha, a.data() + i * sa, lda, b.data() + i * sb, ldb, c.trans_b,
                                  c.beta, want.data() + i * sc, ldc);
    std::vector<float> got = init;
    if (c.beta == 0.0f)  // beta 0 must ignore what C held, NaN included
      for (int i = 0; i < batch; ++i)
        for (int r = 0; r < c.m; ++r)
          for (int j = 0; j < c.n; ++j) got[i * sc + static_cast<long>(r) * ldc + j] = std::nanf("");
    std::vector<float> single = got;
    gemm_f32_batched(batch, c.m, c.n, c.k, c.alpha, a.data(), lda, sa, b.data(), ldb, sb, c.trans_b, c.beta,
                     got.data(), ldc, sc);
    expect_close(got, want, c.k, "batched m=" + std::to_string(c.m) + " trans_b=" + std::to_string(c.trans_b));
    for (int i = 0; i < batch; ++i)
      gemm_f32_strided(c.m, c.n, c.k, c.alpha, a.data() + i * sa, lda, b.data() + i * sb, ldb, c.trans_b, c.beta,
                       single.data() + i * sc, ldc);
    expect_close(single, want, c.k, "strided m=" + std::to_string(c.m) + " trans_b=" + std::to_string(c.trans_b));
  }
  set_num_threads(1);
}

}  // namespace
}  // namespace zemo::nmt::kernels
