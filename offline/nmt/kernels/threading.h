// Internal: per-thread set-up for oneDNN calls. oneDNN here is built on
// OpenMP; our pool supplies the parallelism, so every thread that calls
// oneDNN first limits OpenMP to itself (the setting is per thread), which
// keeps OpenMP's own spinning team from competing for the same cores.
#pragma once

namespace zemo::nmt::kernels::detail {

void configure_worker_thread();
// Cheap after the first call on a thread.
void configure_calling_thread();

}  // namespace zemo::nmt::kernels::detail
