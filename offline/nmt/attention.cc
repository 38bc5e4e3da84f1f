/*
 * Takes two passes over the rows, scoring first and mixing values second, because no weight is
 * final until softmax has seen a head's scores for every row.
 */
#include "offline/nmt/attention.h"

#include <cstddef>
#include <cstring>

#include "offline/nmt/ops.h"

namespace zemo::nmt {

void attend(const float* q, int heads, int dh, float alpha, int len, const float* const* keys,
            const float* const* values, float* scores, float* ctx) {
  const int d = heads * dh;
  for (int i = 0; i < len; ++i) {
    const float* k = keys[i];
    for (int h = 0; h < heads; ++h) {
      const float* qh = q + h * dh;
      const float* kh = k + h * dh;
      float s = 0;
      for (int j = 0; j < dh; ++j) s += qh[j] * kh[j];
      // Grouped by head so softmax gets one contiguous run; with len 5, head 2 and row 3 land at
      // 13.
      scores[static_cast<std::size_t>(h) * len + i] = alpha * s;
    }
  }
  for (int h = 0; h < heads; ++h) ops::softmax(scores + static_cast<std::size_t>(h) * len, len);
  // The loop below only adds, so stale ctx contents would otherwise remain in the sum.
  std::memset(ctx, 0, static_cast<std::size_t>(d) * sizeof(float));
  for (int i = 0; i < len; ++i) {
    const float* v = values[i];
    for (int h = 0; h < heads; ++h) {
      const float p = scores[static_cast<std::size_t>(h) * len + i];
      float* ch = ctx + h * dh;
      const float* vh = v + h * dh;
      for (int j = 0; j < dh; ++j) ch[j] += p * vh[j];
    }
  }
}

}  // namespace zemo::nmt
