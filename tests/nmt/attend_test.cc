// Attention kernels against a double-precision reference, over head sizes
// with and without a blocked form and lengths on both sides of the blocks;
// queries sharing keys must get exactly what each gets alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "nmt/ops.h"

namespace zemo::nmt {
namespace {

// Checks ops::attend and ops::attend_shared against plain softmax attention in doubles. The
// reference scales each dot product by alpha, turns a head's scores into weights that sum to 1 and
// adds up the values with them. It subtracts the largest score before exp, so the biggest term is
// 1 and the sum can neither overflow nor be zero. The test runs four queries one at a time,
// compares each with the reference, then runs them together and expects identical bytes.
std::vector<double> reference(const float* q, int heads, int dh, float alpha, int len,
                              const std::vector<const float*>& keys, const std::vector<const float*>& values) {
  std::vector<double> ctx(static_cast<std::size_t>(heads) * dh, 0.0);
  for (int h = 0; h < heads; ++h) {
    std::vector<double> s(static_cast<std::size_t>(len));
    double m = -1e300;
    for (int i = 0; i < len; ++i) {
      double dot = 0;
      for (int j = 0; j < dh; ++j) dot += static_cast<double>(q[h * dh + j]) * keys[i][h * dh + j];
      s[i] = alpha * dot;
      m = std::max(m, s[i]);
    }
    double z = 0;
    // Replaces each score by its exponential while summing: scores 2 and 0 become 1 and about
    // 0.135.
    for (double& v : s) z += (v = std::exp(v - m));
    for (int i = 0; i < len; ++i)
      for (int j = 0; j < dh; ++j) ctx[h * dh + j] += s[i] / z * values[i][h * dh + j];
  }
  return ctx;
}

TEST(Attend, MatchesReferenceAndSharedEqualsSingle) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (int dh : {8, 16, 24, 32, 64, 128})
    for (int len : {1, 3, 7, 8, 9, 15, 16, 17, 24, 31, 33, 40}) {
      SCOPED_TRACE(testing::Message() << "dh " << dh << " len " << len);
      // A dh of 8 gives 3 heads and d 24, while 64 gives 4 heads and d 256.
      const int heads = dh >= 64 ? 4 : 3, d = heads * dh, nq = 4;
      const float alpha = 1.0f / std::sqrt(static_cast<float>(dh));
      std::vector<float> kv(static_cast<std::size_t>(len) * 2 * d), q(static_cast<std::size_t>(nq) * d);
      for (float& x : kv) x = g(rng);
      for (float& x : q) x = g(rng);
      std::vector<const float*> keys(len), values(len);
      // Scattered rows, as the decoder's cache hands them over.
      for (int i = 0; i < len; ++i) {
        // Steps through the rows out of order: with len 8 it takes 0, 7, 6 and so on.
        const int r = (i * 7) % len;
        keys[i] = kv.data() + static_cast<std::size_t>(r) * 2 * d;
        // A row holds d key floats followed by d value floats.
        values[i] = kv.data() + static_cast<std::size_t>(r) * 2 * d + d;
      }
      std::vector<float> scores(static_cast<std::size_t>(nq) * heads * len), single(static_cast<std::size_t>(nq) * d),
          shared(static_cast<std::size_t>(nq) * d);
      for (int a = 0; a < nq; ++a) {
        ops::attend(q.data() + a * d, heads, dh, alpha, len, keys.data(), values.data(), scores.data(),
                    single.data() + a * d);
        const auto want = reference(q.data() + a * d, heads, dh, alpha, len, keys, values);
        for (int j = 0; j < d; ++j) ASSERT_NEAR(want[j], single[a * d + j], 2e-5) << "query " << a << " lane " << j;
      }
      ops::attend_shared(nq, q.data(), d, heads, dh, alpha, len, keys.data(), values.data(), scores.data(),
                         shared.data(), d);
      // Compares bits, with no tolerance, so even a different rounding order in the shared path
      // fails.
      EXPECT_EQ(0, std::memcmp(single.data(), shared.data(), single.size() * sizeof(float)));
    }
}

}  // namespace
}  // namespace zemo::nmt
