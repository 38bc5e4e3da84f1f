#include "common/platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace zemo::platform {

namespace {

// Read by the handler, which may run at any point: a fixed buffer, and a
// flag set only once the buffer is complete.
char doomed[4096];
volatile std::sig_atomic_t armed = 0;

extern "C" void remove_and_end(int sig) {
  if (armed) ::unlink(doomed);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void remove_on_interrupt(const std::filesystem::path& path) {
  armed = 0;
  const std::string p = path.string();
  if (p.empty() || p.size() >= sizeof doomed) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    return;
  }
  std::memcpy(doomed, p.c_str(), p.size() + 1);
  armed = 1;
  struct sigaction sa {};
  sa.sa_handler = remove_and_end;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace zemo::platform
