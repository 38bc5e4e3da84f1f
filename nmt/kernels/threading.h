// Internal: per-thread set-up for oneDNN calls. oneDNN here is built on
// OpenMP; our pool supplies the parallelism, so every thread that calls
// oneDNN first limits OpenMP to itself (the setting is per thread), which
// keeps OpenMP's own spinning team from competing for the same cores.
#pragma once

#include "nmt/kernels/gemm.h"

namespace zemo::nmt::kernels::detail {

// parallel_for_raw with `chunks` pieces (more than threads), claimed in
// order by whichever thread is free: a late or preempted thread then costs
// at most one small piece instead of half the work.
void parallel_for_chunks(int n, int grain, int chunks, RangeFn fn, void* ctx);

void configure_worker_thread();
// Cheap after the first call on a thread.
void configure_calling_thread();

}  // namespace zemo::nmt::kernels::detail
