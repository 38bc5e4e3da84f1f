// Found by fuzzing: a model whose weights give NaN activations sent NaN
// through the polynomial exp into a float-to-int conversion (undefined; the
// sanitizer build stops on it). NaN must come out as NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nmt/ops.h"

namespace zemo::nmt {
namespace {

TEST(NanExp, ExpOfNanIsNan) {
  EXPECT_TRUE(std::isnan(ops::exp_approx(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_FLOAT_EQ(ops::exp_approx(0.0f), 1.0f);
}

TEST(NanExp, SoftmaxRowsWithNanStayNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> row = {0.5f, nan, -1.0f, 2.0f, nan, 0.0f, 1.0f, 3.0f, nan};
  std::vector<float> copy = row;
  ops::log_softmax(row.data(), static_cast<int>(row.size()));
  ops::softmax(copy.data(), static_cast<int>(copy.size()));
  EXPECT_TRUE(std::isnan(row[1]));
  EXPECT_TRUE(std::isnan(copy[1]));
}

}  // namespace
}  // namespace zemo::nmt
