// A guard that refuses every network connection attempt of this process
// (every socket family but local sockets), to show that the work done under
// it never reaches out.
#pragma once

namespace zemo::platform {

// Installs the guard for the rest of the process's life and checks it by
// making one attempt itself; true when that attempt was refused.
// POSIX: socket() and connect() are interposed (the executable must export
// them), and on Linux a seccomp filter refuses the same sockets in the
// kernel, which also covers the C library's paths that bypass the symbols.
// Windows has no such guard: false.
bool install_network_guard();

// Attempts refused since the guard went in (its own check not counted);
// each is also reported on standard error.
int refused_network_attempts();

}  // namespace zemo::platform
