#include "nmt/select.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "nmt/ops.h"

namespace zemo::nmt {

namespace {
constexpr float kLowest = std::numeric_limits<float>::lowest();
}  // namespace

// Without ties among the c + 1 best the partial_sort order is unambiguous,
// so one pass over the values finds it; any tie falls back to materialising
// the list and calling partial_sort.
void top_candidates(const float* logprobs, const float* beam_scores, bool add_scores, int rows, int V, int c,
                    int* ids, float* cand) {
  const int n = rows * V;
  if (c + 1 <= 32 && n > c + 1) {
    float best_v[33] = {};
    int best_i[33] = {};
    int k = 0;  // sorted descending, k ≤ c + 1
    for (int b = 0; b < rows; ++b) {
      const float* lr = logprobs + static_cast<std::size_t>(b) * V;
      const float bs = add_scores ? beam_scores[b] : 0.0f;
      for (int vv = 0; vv < V; ++vv) {
        if (k == c + 1) {
          // Skip ahead to the next value that enters the list.
          vv += ops::first_above(lr + vv, V - vv, bs, best_v[c]);
          if (vv >= V) break;
        }
        const float v = bs + lr[vv];
        int p = k < c + 1 ? k++ : c;
        while (p > 0 && v > best_v[p - 1]) {
          best_v[p] = best_v[p - 1];
          best_i[p] = best_i[p - 1];
          --p;
        }
        best_v[p] = v;
        best_i[p] = b * V + vv;
      }
    }
    bool distinct = true;
    for (int j = 1; j <= c; ++j) distinct = distinct && best_v[j] < best_v[j - 1];
    if (distinct) {
      for (int j = 0; j < c; ++j) {
        ids[j] = best_i[j];
        cand[best_i[j]] = best_v[j];
      }
      return;
    }
  }
  for (int b = 0; b < rows; ++b) {
    const float* lr = logprobs + static_cast<std::size_t>(b) * V;
    float* cr = cand + static_cast<std::size_t>(b) * V;
    const float bs = add_scores ? beam_scores[b] : 0.0f;
    for (int vv = 0; vv < V; ++vv) cr[vv] = add_scores ? bs + lr[vv] : lr[vv];
  }
  std::iota(ids, ids + n, 0);
  std::partial_sort(ids, ids + c, ids + n, [cand](int a, int b) { return cand[a] > cand[b]; });
}

// The c + 1 best of each row by raw logit: x ↦ bs + (x + shift) is monotonic,
// so they carry the row's c + 1 best scores (as a multiset), and the merge by
// (score, index) has the global c + 1 best. A tie among those is exactly when
// top_candidates leaves its one-pass path, so false is returned then.
bool select_fast_possible(int rows, int V, int c) {
  const int k = c + 1;
  return k <= 32 && V >= k && rows * V > k && rows <= 16;
}

void select_row(float* logits, int V, int k, int bar, float* shift, float* top_x, int* top_i) {
  if (bar >= 0) logits[bar] = kLowest;
  *shift = ops::log_softmax_top(logits, V, k, top_x, top_i);
}

bool select_merge(const float* beam_scores, bool add_scores, int rows, int V, int c, const float* shifts,
                  const float* top_x, const int* top_i, int* ids, float* scores) {
  const int k = c + 1;
  float mv[16 * 32];
  int mi[16 * 32];
  int nm = 0;
  bool finite = true;
  for (int b = 0; b < rows; ++b) {
    const float bs = add_scores ? beam_scores[b] : 0.0f;
    for (int j = 0; j < k; ++j) {
      const float w = bs + (top_x[b * k + j] + shifts[b]);
      finite = finite && w == w;
      mv[nm] = w;
      mi[nm++] = b * V + top_i[b * k + j];
    }
  }
  if (!finite) return false;
  int order[16 * 32];
  for (int j = 0; j < nm; ++j) order[j] = j;
  std::partial_sort(order, order + k, order + nm, [&](int a, int b) {
    return mv[a] > mv[b] || (mv[a] == mv[b] && mi[a] < mi[b]);
  });
  for (int j = 1; j < k; ++j)
    if (!(mv[order[j]] < mv[order[j - 1]])) return false;
  for (int j = 0; j < c; ++j) {
    ids[j] = mi[order[j]];
    scores[j] = mv[order[j]];
  }
  return true;
}

bool select_fast(float* logits, const float* beam_scores, bool add_scores, int rows, int V, int c, int bar,
                 float* shifts, int* ids, float* scores) {
  const bool fast = select_fast_possible(rows, V, c);
  const int k = fast ? c + 1 : 1;
  float top_x[16 * 32];
  int top_i[16 * 32];
  for (int b = 0; b < rows; ++b)
    select_row(logits + static_cast<std::size_t>(b) * V, V, k, bar, shifts + b, top_x + (fast ? b * k : 0),
               top_i + (fast ? b * k : 0));
  return fast && select_merge(beam_scores, add_scores, rows, V, c, shifts, top_x, top_i, ids, scores);
}

}  // namespace zemo::nmt
