#include <algorithm>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "nmt/kernels/gemm.h"
#include "nmt/kernels/threading.h"

namespace zemo::nmt::kernels {
namespace {

TEST(ParallelFor, CoversEveryIndexOnceWithGrainAlignedChunks) {
  struct Case {
    int threads, n, grain;
  };
  for (const Case c : {Case{1, 10, 1}, Case{2, 1, 1}, Case{2, 17, 4}, Case{3, 100, 16}, Case{4, 3, 1}}) {
    set_num_threads(c.threads);
    std::vector<std::atomic<int>> hits(c.n);
    std::atomic<int> misaligned{0};
    parallel_for(
        c.n,
        [&](int b, int e) {
          if (b % c.grain != 0) ++misaligned;
          for (int i = b; i < e; ++i) ++hits[i];
        },
        c.grain);
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(hits[i].load(), 1) << c.threads << " threads, index " << i;
    EXPECT_EQ(misaligned.load(), 0);
  }
  set_num_threads(1);
}

TEST(ParallelFor, UsesSeveralThreadsAndRunsNestedCallsSerially) {
  set_num_threads(2);
  std::atomic<int> chunks{0}, inner{0};
  // Many rounds: a lost wake-up would hang here.
  for (int round = 0; round < 2000; ++round)
    parallel_for(2, [&](int b, int e) {
      ++chunks;
      parallel_for(5, [&](int ib, int ie) { inner += ie - ib; });
      (void)b;
      (void)e;
    });
  EXPECT_EQ(chunks.load(), 4000);  // two chunks per round: both threads took part
  EXPECT_EQ(inner.load(), 2000 * 2 * 5);
  set_num_threads(1);
}

// Runs with more pieces than threads, back to back with two-piece runs: a
// worker still finishing one run must never claim a piece of the next
// (every index exactly once, every round).
TEST(ParallelFor, ManyPiecesCoverEveryIndexOnceAcrossAlternatingRuns) {
  set_num_threads(3);
  struct Ctx {
    std::vector<std::atomic<int>>* hits;
    std::atomic<int>* pieces;
  };
  std::vector<std::atomic<int>> hits(97);
  std::atomic<int> pieces{0}, bad{0};
  Ctx ctx{&hits, &pieces};
  auto fn = [](void* p, int b, int e) {
    Ctx& c = *static_cast<Ctx*>(p);
    ++*c.pieces;
    for (int i = b; i < e; ++i) ++(*c.hits)[i];
  };
  for (int round = 0; round < 3000; ++round) {
    const int n = 1 + round % 97, chunks = 1 + round % 13;
    for (auto& h : hits) h = 0;
    pieces = 0;
    detail::parallel_for_chunks(n, 1, chunks, fn, &ctx);
    for (int i = 0; i < 97; ++i)
      if (hits[i].load() != (i < n ? 1 : 0)) ++bad;
    EXPECT_LE(pieces.load(), std::min(n, chunks));
    std::atomic<int> two{0};
    parallel_for(2, [&](int b, int e) { two += e - b; });
    if (two.load() != 2) ++bad;
  }
  EXPECT_EQ(bad.load(), 0);
  set_num_threads(1);
}

}  // namespace
}  // namespace zemo::nmt::kernels
