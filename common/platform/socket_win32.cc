#include <winsock2.h>

#include "common/platform/socket.h"

namespace zemo::platform {

// Windows' handles fit in 32 bits, so an int carries a SOCKET.
void reuse_address_exclusively(int socket) {
  // On Windows SO_REUSEADDR would let another program take the port from
  // under a running server; SO_EXCLUSIVEADDRUSE refuses that, and a port
  // whose old connections are only waiting out their time is free again.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

bool widen_listen_backlog(int socket, int backlog) {
  // A second listen on a listening socket succeeds on Windows without
  // changing its queue.
  (void)socket;
  (void)backlog;
  return false;
}

}  // namespace zemo::platform
