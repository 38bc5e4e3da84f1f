// Attention of one query row over a list of key/value rows (all heads):
// scores = alpha · q·k per head, softmax over the rows, context = Σ p·v.
#pragma once

namespace zemo::nmt {

// q, keys[i], values[i]: H·dh floats each (head h at h·dh). scores: room
// for H·len floats. ctx: H·dh floats, overwritten.
void attend(const float* q, int heads, int dh, float alpha, int len, const float* const* keys,
            const float* const* values, float* scores, float* ctx);

}  // namespace zemo::nmt
