// Listening sockets: what a local server needs beyond its HTTP library.
#pragma once

namespace zemo::platform {

// Before bind: the port may be taken again at once after the server ends
// (its old connections waiting out their time), but not shared with a
// second server while this one runs.
void reuse_address_exclusively(int socket);

// After listen: room for `backlog` connections not yet accepted (the system
// may cap it). A short queue drops the connections of a burst, whose
// clients then wait a second or more to try again. False if it failed.
bool widen_listen_backlog(int socket, int backlog);

}  // namespace zemo::platform
