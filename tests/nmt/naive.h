// A deliberately plain double-precision Transformer (encoder, decoder and
// greedy search) over a writer-made tiny model's float weights: the
// independent yardstick for the runtime's computation.
#pragma once

#include <string>
#include <vector>

#include "tools/nmt/model_writer.h"

namespace zemo::nmt::naive {

struct Result {
  std::vector<std::string> tokens;
  double score = 0;
};

// Greedy search with the reference's rules (end token barred at step 0,
// score = Σ log-probs / length including the end token).
Result greedy(const writer::TinyModel& model, const std::vector<std::string>& source, int max_length);

}  // namespace zemo::nmt::naive
