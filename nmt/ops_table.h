// Internal: one table of kernel entry points per compiled ISA.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nmt/ops.h"

namespace zemo::nmt::ops {

// Plain function pointers whose order is part of the contract, since ops_generic.cc initialises
// its table without field names; a new field needs its kernel at the same position there.
struct Table {
  void (*layer_norm)(const float*, float*, int, int, const float*, const float*, float);
  void (*softmax)(float*, int);
  void (*log_softmax)(float*, int);
  void (*activate)(float*, std::size_t, Activation);
  void (*quantize_rows)(const float*, int, int, std::uint8_t*, float*, bool);
  void (*dequantize_rows)(const std::int32_t*, int, int, const float*, const float*, const float*, Activation,
                          const float*, float*);
  void (*bias_act_residual)(float*, int, int, const float*, Activation, const float*);
  float (*exp)(float);
  void (*attend)(const float*, int, int, float, int, const float* const*, const float* const*, float*, float*);
  // select.cc reads the result as an offset from the pointer passed in; a result of at least the
  // length ends the scan of that row.
  int (*first_above)(const float*, int, float, float);
  void (*attend_shared)(int, const float*, int, int, int, float, int, const float* const*, const float* const*,
                        float*, float*, int);
  // Returns the shift that turns a logit into its log-probability, and writes the k best logits
  // and their indices.
  float (*log_softmax_top)(const float*, int, int, float*, int*);
  void (*relative_scores)(const float*, int, float, int, int, int, const float*, float*);
  void (*relative_context)(const float*, int, int, int, int, const float*, float*);
  void (*attend_relative)(const float*, int, int, float, int, const float* const*, const float* const*, int,
                          const float*, const float*, float*, float*);
};

namespace generic {
// A const at namespace scope has internal linkage by default; this extern declaration makes the
// definition in ops_generic.cc visible to other translation units.
extern const Table table;
}
namespace avx2 {
extern const Table table;
// Vectorised layer norm (ops_avx2_norm.cc, built without contraction); false
// when d is not a multiple of 8 (the row kernel then runs).
bool layer_norm_rows(const float* x, float* y, int rows, int d, const float* gamma, const float* beta, float eps);
}

}  // namespace zemo::nmt::ops
