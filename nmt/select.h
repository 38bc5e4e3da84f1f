// Beam-search candidate selection over log-probabilities, as the reference
// selects (its partial_sort order, ties included).
#pragma once

namespace zemo::nmt {

// The c best candidates (beam_score[b] + logprob[b][v], flattened b·V + v)
// in the order std::partial_sort over an iota index array with a "greater
// score" comparison leaves them. `cand` must have room for rows·V values;
// the score of candidate ids[j] is cand[ids[j]] afterwards.
void top_candidates(const float* logprobs, const float* beam_scores, bool add_scores, int rows, int V, int c,
                    int* ids, float* cand);

// The same selection straight from the logits, without writing the
// log-probabilities: shifts[b] is set so that logits[b][v] + shifts[b] is what
// ops::log_softmax would store. Returns true with ids[0..c) and their scores
// when top_candidates would have taken its tie-free path (which then gives
// the same); false otherwise, and the caller materialises the
// log-probabilities and calls top_candidates. `bar` ≥ 0: that token's logit is
// set to the lowest float in every row first.
bool select_fast(float* logits, const float* beam_scores, bool add_scores, int rows, int V, int c, int bar,
                 float* shifts, int* ids, float* scores);

// select_fast in two phases, so that rows can run on different threads:
// select_row per row (k = c + 1), then select_merge per sentence over its
// rows' lists (top_x/top_i: k per row). Only when select_fast_possible.
bool select_fast_possible(int rows, int V, int c);
void select_row(float* logits, int V, int k, int bar, float* shift, float* top_x, int* top_i);
bool select_merge(const float* beam_scores, bool add_scores, int rows, int V, int c, const float* shifts,
                  const float* top_x, const int* top_i, int* ids, float* scores);

}  // namespace zemo::nmt
