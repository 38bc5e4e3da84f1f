/*
 * Returns whole pages of a heap range to the kernel on Linux and reads the peak resident size from
 * getrusage; the two functions share no state.
 */
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

#include "common/platform/memory.h"

namespace zemo::platform {

bool release_unused_pages(void* begin, void* end) noexcept {
#if defined(__linux__)
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0) return false;
  const auto b = reinterpret_cast<std::uintptr_t>(begin), e = reinterpret_cast<std::uintptr_t>(end);
  // Rounds inward, so pages shared with neighbouring data stay: with 4096-byte pages, [5000,
  // 13000) becomes [8192, 12288), one page. A range holding no whole page gives to <= from.
  const std::uintptr_t from = (b + page - 1) / page * page, to = e / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  return true;
#else
  // Elsewhere MADV_DONTNEED may keep the old contents or do nothing.
  (void)begin;
  (void)end;
  return false;
#endif
}

std::uint64_t peak_resident_bytes() noexcept {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
#if defined(__APPLE__)
  return static_cast<std::uint64_t>(ru.ru_maxrss);  // bytes there
#else
  return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;  // KiB on Linux
#endif
}

}  // namespace zemo::platform
