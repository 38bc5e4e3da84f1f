#include <pthread.h>

#include <string>

#include "common/platform/thread.h"

namespace zemo::platform {

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

std::string current_thread_name() {
  char buf[64] = {0};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace zemo::platform
