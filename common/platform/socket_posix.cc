#include "common/platform/socket.h"

#include <sys/socket.h>

namespace zemo::platform {

void reuse_address_exclusively(int socket) {
  // SO_REUSEADDR and not SO_REUSEPORT: the latter would let a second
  // server bind the same port and take half of the connections.
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool widen_listen_backlog(int socket, int backlog) {
  // Listening again on a listening socket only changes its queue.
  return ::listen(socket, backlog) == 0;
}

}  // namespace zemo::platform
