/*
 * Names threads and keeps per-thread pointers through pthreads; slot failures throw
 * std::system_error, while a failed naming is ignored.
 */
#include <pthread.h>

#include <string>
#include <system_error>

#include "common/platform/thread.h"

namespace zemo::platform {

void set_current_thread_name(std::string_view name) {
  // Linux refuses a longer name outright instead of cutting it, and the limit of 16 bytes includes
  // the terminator.
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

std::string current_thread_name() {
  char buf[64] = {0};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

// At thread exit pthreads calls destroy only for a value that is not null.
ThreadSlot::ThreadSlot(void (*destroy)(void*)) {
  pthread_key_t key;
  if (int e = ::pthread_key_create(&key, destroy)) throw std::system_error(e, std::generic_category(), "pthread_key_create");
  key_ = static_cast<unsigned long>(key);
}
void* ThreadSlot::get() const { return ::pthread_getspecific(static_cast<pthread_key_t>(key_)); }
void ThreadSlot::set(void* value) {
  if (int e = ::pthread_setspecific(static_cast<pthread_key_t>(key_), value))
    throw std::system_error(e, std::generic_category(), "pthread_setspecific");
}

}  // namespace zemo::platform
