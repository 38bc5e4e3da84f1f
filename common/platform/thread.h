// Naming the calling thread, so that tools (top -H, gdb, the tests) can
// tell the client's threads apart.
#pragma once

#include <string>
#include <string_view>

namespace zemo::platform {

// Names longer than the system allows are cut (15 bytes on Linux).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system keeps it; empty when it has none
// or the system cannot say.
std::string current_thread_name();

}  // namespace zemo::platform
