// Naming the calling thread, so that tools (top -H, gdb, the tests) can
// tell the client's threads apart.
#pragma once

#include <string_view>

namespace zemo::platform {

// Names longer than the system allows are cut (15 bytes on Linux).
void set_current_thread_name(std::string_view name);

}  // namespace zemo::platform
