// Kernels compiled for the baseline ISA.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "nmt/ops.h"
#include "nmt/ops_table.h"

namespace zemo::nmt::ops::generic {
#include "nmt/ops_kernels.inc"

// Filled by position, so the order must stay that of the fields in Table; k_softmax and
// k_log_softmax share a signature, and swapping them would still compile but give wrong results.
const Table table = {k_layer_norm,      k_softmax,         k_log_softmax,       k_activate,
                     k_quantize_rows,   k_dequantize_rows, k_bias_act_residual, k_exp,
                     k_attend,          k_first_above,     k_attend_shared,     k_log_softmax_top,
                     k_relative_scores, k_relative_context, k_attend_relative};
}  // namespace zemo::nmt::ops::generic
