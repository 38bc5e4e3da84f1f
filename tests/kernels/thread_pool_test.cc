#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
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

// One large piece per thread first, then small ones: every index once,
// pieces on whole grains, and no later piece larger than a leading one.
TEST(ParallelFor, TaperedPiecesCoverEveryIndexOnceLargestFirst) {
  struct Case {
    int threads, n, grain;
  };
  struct Ctx {
    std::mutex mu;
    std::vector<std::pair<int, int>> pieces;
  };
  auto fn = [](void* p, int b, int e) {
    Ctx& c = *static_cast<Ctx*>(p);
    std::lock_guard<std::mutex> lock(c.mu);
    c.pieces.emplace_back(b, e);
  };
  for (const Case c : {Case{1, 50, 16}, Case{2, 1, 16}, Case{2, 32, 16}, Case{2, 80, 16}, Case{2, 32000, 16},
                       Case{2, 1537, 16}, Case{3, 100, 1}, Case{4, 7, 1}}) {
    set_num_threads(c.threads);
    for (int round = 0; round < 200; ++round) {
      Ctx ctx;
      detail::parallel_for_tapered(c.n, c.grain, fn, &ctx);
      std::sort(ctx.pieces.begin(), ctx.pieces.end());
      int at = 0;
      for (const auto& [b, e] : ctx.pieces) {
        ASSERT_EQ(b, at) << c.threads << " threads, n " << c.n;
        ASSERT_LT(b, e);
        ASSERT_EQ(b % c.grain, 0);
        at = e;
      }
      ASSERT_EQ(at, c.n) << c.threads << " threads, n " << c.n;
      const int units = (c.n + c.grain - 1) / c.grain;
      const int front = std::min(c.threads, static_cast<int>(ctx.pieces.size()));
      int smallest_front = c.n;
      for (int i = 0; i < front; ++i)
        smallest_front = std::min(smallest_front, ctx.pieces[i].second - ctx.pieces[i].first);
      for (std::size_t i = front; i < ctx.pieces.size(); ++i)
        EXPECT_LE(ctx.pieces[i].second - ctx.pieces[i].first, smallest_front) << c.threads << " threads, n " << c.n;
      EXPECT_LE(static_cast<int>(ctx.pieces.size()), std::min(units, 3 * c.threads));
      if (c.threads > 1 && units >= 8 * c.threads) {
        // The leading pieces hold three quarters of the work.
        EXPECT_GE(ctx.pieces[front - 1].second, units * 3 / 4 * c.grain) << c.threads << " threads, n " << c.n;
        EXPECT_GT(static_cast<int>(ctx.pieces.size()), front);
      }
      // An even split right after must not inherit the tapered layout.
      std::vector<std::atomic<int>> hits(64);
      detail::parallel_for_chunks(64, 1, 8, [](void* p, int b, int e) {
        auto& h = *static_cast<std::vector<std::atomic<int>>*>(p);
        for (int i = b; i < e; ++i) ++h[i];
      }, &hits);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(hits[i].load(), 1);
    }
  }
  set_num_threads(1);
}

}  // namespace
}  // namespace zemo::nmt::kernels
