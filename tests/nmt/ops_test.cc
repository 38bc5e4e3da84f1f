// The activation quantiser must reproduce the reference's u8 rounding
// exactly (one rounding of x·scale + 128, then ties to even), and the older
// files' truncation rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
