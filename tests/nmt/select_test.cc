// Candidate selection straight from the logits must pick exactly what the
// materialised log-softmax followed by top_candidates picks, ties included,
// and its log-softmax shift must reproduce ops::log_softmax bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "nmt/ops.h"
#include "nmt/select.h"

namespace zemo::nmt {
namespace {

struct Case {
  int rows, V, c;
  bool add_scores;
  int bar;
};

void check(const Case& k, const std::vector<float>& logits, const std::vector<float>& beam) {
  // Reference: bar, log_softmax in place, top_candidates.
  std::vector<float> lp = logits;
  for (int b = 0; b < k.rows; ++b) {
    float* r = lp.data() + static_cast<std::size_t>(b) * k.V;
    if (k.bar >= 0) r[k.bar] = std::numeric_limits<float>::lowest();
    ops::log_softmax(r, k.V);
  }
  std::vector<int> ids(lp.size());
  std::vector<float> cand(lp.size());
  top_candidates(lp.data(), beam.data(), k.add_scores, k.rows, k.V, k.c, ids.data(), cand.data());

  std::vector<float> work = logits, shifts(static_cast<std::size_t>(k.rows));
  std::vector<int> got_ids(static_cast<std::size_t>(k.c));
  std::vector<float> got_scores(static_cast<std::size_t>(k.c));
  const bool fast = select_fast(work.data(), beam.data(), k.add_scores, k.rows, k.V, k.c, k.bar, shifts.data(),
                                got_ids.data(), got_scores.data());
  for (int b = 0; b < k.rows; ++b)
    for (int v = 0; v < k.V; ++v) {
      const std::size_t i = static_cast<std::size_t>(b) * k.V + v;
      const float mat = work[i] + shifts[b];
      ASSERT_EQ(0, std::memcmp(&mat, &lp[i], sizeof(float))) << "row " << b << " token " << v;
    }
  if (!fast) {
    // The caller's fallback: materialise and select as before.
    for (int b = 0; b < k.rows; ++b)
      for (int v = 0; v < k.V; ++v) work[static_cast<std::size_t>(b) * k.V + v] += shifts[b];
    std::vector<int> ids2(lp.size());
    std::vector<float> cand2(lp.size());
    top_candidates(work.data(), beam.data(), k.add_scores, k.rows, k.V, k.c, ids2.data(), cand2.data());
    for (int j = 0; j < k.c; ++j) {
      got_ids[j] = ids2[j];
      got_scores[j] = cand2[ids2[j]];
    }
  }
  for (int j = 0; j < k.c; ++j) {
    EXPECT_EQ(ids[j], got_ids[j]) << "candidate " << j;
    const float want = cand[ids[j]];
    EXPECT_EQ(0, std::memcmp(&want, &got_scores[j], sizeof(float))) << "candidate " << j;
  }
}

// Draws logits with many exact ties when `coarse` (few distinct values).
void check_random(const Case& k, std::mt19937& rng, bool coarse, bool tied_scores) {
  std::uniform_real_distribution<float> u(-8.0f, 8.0f);
  std::uniform_int_distribution<int> few(0, 5);
  std::vector<float> logits(static_cast<std::size_t>(k.rows) * k.V);
  for (float& x : logits) x = coarse ? static_cast<float>(few(rng)) * 0.5f : u(rng);
  std::vector<float> beam(static_cast<std::size_t>(k.rows));
  for (int b = 0; b < k.rows; ++b) beam[b] = tied_scores ? -1.0f : u(rng) - 8.0f;
  check(k, logits, beam);
}

TEST(Select, MatchesMaterialisedSelection) {
  std::mt19937 rng(7);
  const Case cases[] = {{1, 32000, 8, false, -1}, {4, 32000, 8, true, -1}, {4, 1000, 8, true, 3},
                        {3, 37, 6, true, -1},     {2, 9, 4, true, -1},     {4, 12, 8, true, 0},
                        {1, 5, 4, false, -1},     {5, 100, 10, true, 7},   {16, 40, 31, true, -1},
                        {2, 20, 20, true, -1},    {4, 2, 8, true, -1},     {1, 3, 2, false, 1}};
  for (const Case& k : cases)
    for (int rep = 0; rep < 20; ++rep) {
      SCOPED_TRACE(testing::Message() << "rows " << k.rows << " V " << k.V << " c " << k.c << " rep " << rep);
      check_random(k, rng, rep % 4 == 1, rep % 4 == 2);
      check_random(k, rng, rep % 4 == 3, rep % 4 == 3);
    }
}

// Distinct logits whose scores round to the same float (a large beam score
// swallows their difference): a tie all the same, in either row order.
TEST(Select, TiesCreatedByRounding) {
  const int V = 40;
  std::vector<float> logits(2 * V, -30.0f);
  logits[5] = 2.0f;
  logits[V + 3] = 2.0f + 1e-6f;
  logits[7] = 1.0f;
  logits[V + 9] = 1.0f - 1e-6f;
  logits[11] = 0.5f;
  check({2, V, 4, true, -1}, logits, {-1000.0f, -1000.0f});
  check({2, V, 2, true, -1}, logits, {-1000.0f, -1000.0f});
  check({2, V, 4, false, -1}, logits, {0.0f, 0.0f});
}

}  // namespace
}  // namespace zemo::nmt
