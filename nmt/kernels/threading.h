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

// parallel_for_raw in one large piece per thread (three quarters of the
// work, so a stream of weights runs on without a break) and then small
// pieces for whoever is free: as cheap as a static split, and a thread that
// starts late still finishes with the others.
void parallel_for_tapered(int n, int grain, RangeFn fn, void* ctx);

void configure_worker_thread();
// Cheap after the first call on a thread.
void configure_calling_thread();

}  // namespace zemo::nmt::kernels::detail
