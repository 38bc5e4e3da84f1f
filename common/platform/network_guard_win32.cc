#include "common/platform/network_guard.h"

namespace zemo::platform {

// Nothing here refuses a connection, so the check must not claim one.
bool install_network_guard() { return false; }

int refused_network_attempts() { return 0; }

}  // namespace zemo::platform
