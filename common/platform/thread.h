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

// A pointer of each thread's own, handed to `destroy` when a thread that set
// one ends. For per-thread objects that need destroying: the Windows
// toolchain runs the destructors of `thread_local` objects on storage it has
// already freed, which corrupts the heap when a thread ends.
class ThreadSlot {
 public:
  explicit ThreadSlot(void (*destroy)(void*));
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  void* get() const;
  void set(void* value);

 private:
  unsigned long key_;
};

}  // namespace zemo::platform
