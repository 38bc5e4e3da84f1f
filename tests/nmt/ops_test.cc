// The activation quantiser must reproduce the reference's u8 rounding
// exactly (one rounding of x·scale + 128, then ties to even), and the older
// files' truncation rule.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nmt/ops.h"

namespace zemo::nmt {
namespace {

// u = RNE(fl(x·s + 128)) with the sum rounded once: long double holds the
// exact product and sum of two floats.
int expected_q(float x, float s, bool round) {
  const long double exact = static_cast<long double>(x) * s + 128.0L;
  const float once = static_cast<float>(exact);
  const float u = round ? std::nearbyint(once) : std::trunc(once);
  return static_cast<int>(u) - 128;
}

TEST(Quantize, SingleRoundingOfTheShiftedValue) {
  std::uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>((state >> 40) & 0xffffff) / 16777216.0f;
  };
  const int k = 70, rows = 400;  // vector body and scalar tail
  std::vector<float> x(static_cast<std::size_t>(k) * rows);
  for (auto& v : x) v = (next() - 0.5f) * 7.0f;
  for (int r = 0; r < rows; r += 3) x[static_cast<std::size_t>(r) * k] = 0.0f;
  for (int j = 0; j < k; ++j) x[static_cast<std::size_t>(rows - 1) * k + j] = 0.0f;  // all-zero row
  std::vector<std::uint8_t> q(x.size());
  std::vector<float> scales(rows);
  for (bool round : {true, false}) {
    ops::quantize_rows(x.data(), rows, k, q.data(), scales.data(), round);

    for (int r = 0; r < rows; ++r) {
      const float* xr = x.data() + static_cast<std::size_t>(r) * k;
      float amax = 0;
      for (int j = 0; j < k; ++j) amax = std::max(amax, std::fabs(xr[j]));
      const float s = amax != 0 ? 127.0f / amax : 1.0f;
      ASSERT_EQ(scales[r], s);
      for (int j = 0; j < k; ++j) {
        const int want = expected_q(xr[j], s, round);
        ASSERT_EQ(q[static_cast<std::size_t>(r) * k + j] - 128, want) << "row " << r << " col " << j << " round " << round;
        ASSERT_GE(want, round ? -127 : -128);  // truncation can floor −127.00001 + 128 to 0
        ASSERT_LE(want, 127);
      }
    }
  }
  // Ties: with scale 1, 0.5 → 128.5 → 128 (even), 1.5 → 130; truncation floors the shifted value.
  std::vector<float> row = {127.0f, 0.5f, 1.5f, -0.5f, -1.5f, 2.5f};
  std::vector<std::uint8_t> out(row.size());
  float sc;
  ops::quantize_rows(row.data(), 1, static_cast<int>(row.size()), out.data(), &sc, true);
  auto signed_of = [&] {
    std::vector<int> v;
    for (auto u : out) v.push_back(u - 128);
    return v;
  };
  EXPECT_EQ(signed_of(), (std::vector<int>{127, 0, 2, 0, -2, 2}));
  ops::quantize_rows(row.data(), 1, static_cast<int>(row.size()), out.data(), &sc, false);
  EXPECT_EQ(signed_of(), (std::vector<int>{127, 0, 1, -1, -2, 2}));
}

TEST(Dequantize, OperationOrderAndResidual) {
  const std::int32_t acc[] = {1000, -37, 0, 127 * 127 * 3};
  const float a_scale[] = {3.7f};
  const float w_scale[] = {11.0f, 0.3f, 5.0f, 127.0f};
  const float bias[] = {0.25f, -1.0f, 0.5f, 0.0f};
  const float residual[] = {1.0f, 2.0f, 3.0f, 4.0f};
  float y[4];
  ops::dequantize_rows(acc, 1, 4, a_scale, w_scale, bias, ops::Activation::relu, residual, y);
  for (int j = 0; j < 4; ++j) {
    float v = (static_cast<float>(acc[j]) * (1.0f / a_scale[0])) / w_scale[j] + bias[j];
    v = v > 0 ? v : 0.0f;
    EXPECT_EQ(y[j], residual[j] + v) << j;
  }
}

// The AVX2 layer norm's arithmetic, written out without room for the
// compiler to fuse anything: per lane, the squares of the whole groups of
// four chunks rounded before the add and those of the last chunks fused;
// mean² subtracted fused; (x − mean)·rstd·gamma + beta with the final add
// fused. Every run of the runtime on an AVX2 CPU depends on these bits.
// Built for FMA so that std::fma is the instruction: the Windows C library's
// fmaf rounds twice and is off by one bit now and then.
__attribute__((target("avx2,fma"))) std::vector<float> avx2_layer_norm(const std::vector<float>& x, int rows, int d, const std::vector<float>& gamma,
                                   const float* beta, float eps) {
  std::vector<float> y(x.size());
  const int whole = d / 32 * 4;
  for (int r = 0; r < rows; ++r) {
    const float* xr = x.data() + static_cast<std::size_t>(r) * d;
    float s[8] = {0}, s2[8] = {0};
    for (int c = 0; c < d / 8; ++c)
      for (int l = 0; l < 8; ++l) {
        const float v = xr[8 * c + l];
        s[l] += v;
        s2[l] = c < whole ? s2[l] + std::fma(v, v, -0.0f) : std::fma(v, v, s2[l]);
      }
    const auto pairs = [](const float* a) { return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7])); };
    const float mean = pairs(s) / static_cast<float>(d);
    float var = std::fma(-mean, mean, pairs(s2) / static_cast<float>(d));
    if (var < 0) var = 0;
    const float rstd = 1.0f / std::sqrt(var + eps);
    for (int k = 0; k < d; ++k) {
      const float t = (xr[k] - mean) * rstd;
      y[static_cast<std::size_t>(r) * d + k] = beta ? std::fma(t, gamma[k], beta[k]) : t * gamma[k];
    }
  }
  return y;
}

TEST(LayerNorm, Avx2RowsBitForBit) {
  if (std::string(ops::isa()) != "avx2") GTEST_SKIP() << "no AVX2 + FMA on this CPU";
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.2f, 1.5f);
  // Widths with and without a partial group of four chunks; values small,
  // ordinary and far from zero on a large offset (cancellation in the variance).
  for (int d : {8, 16, 24, 32, 40, 72, 256, 512, 520, 1024})
    for (const auto& [scale, offset] : {std::pair{1e-3f, 0.0f}, std::pair{1.0f, 0.0f}, std::pair{30.0f, 3e4f}})
      for (bool with_beta : {false, true}) {
        const int rows = 5;
        std::vector<float> x(static_cast<std::size_t>(rows) * d), gamma(d), beta(d);
        for (float& v : x) v = normal(gen) * scale + offset;
        for (float& v : gamma) v = normal(gen);
        for (float& v : beta) v = normal(gen);
        const float* b = with_beta ? beta.data() : nullptr;
        const std::vector<float> want = avx2_layer_norm(x, rows, d, gamma, b, 1e-5f);
        std::vector<float> got(x.size()), in_place = x;
        ops::layer_norm(x.data(), got.data(), rows, d, gamma.data(), b, 1e-5f);
        ops::layer_norm(in_place.data(), in_place.data(), rows, d, gamma.data(), b, 1e-5f);
        for (std::size_t i = 0; i < x.size(); ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(want[i]), std::bit_cast<std::uint32_t>(got[i]))
              << "d " << d << " scale " << scale << " beta " << with_beta << " at " << i;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(in_place[i])) << "in place, d " << d;
        }
      }
}

TEST(Softmax, SumsToOneAndLogSoftmaxAgrees) {
  std::vector<float> x = {1.0f, -2.0f, 3.5f, 0.0f, 10.0f, -30.0f, 2.0f, 2.0f, 7.0f, -1.0f, 0.5f};
  std::vector<float> p = x, l = x;
  ops::softmax(p.data(), static_cast<int>(p.size()));
  ops::log_softmax(l.data(), static_cast<int>(l.size()));
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum += p[i];
    EXPECT_NEAR(std::log(p[i] + 1e-30), l[i], 1e-4 + 1e-4 * std::fabs(l[i]));
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  for (float v : {-87.0f, -10.0f, -1.0f, 0.0f, 0.3f, 5.0f, 80.0f})
    EXPECT_NEAR(ops::exp_approx(v), std::exp(v), 2e-7 * std::exp(v)) << v;
}

}  // namespace
}  // namespace zemo::nmt
