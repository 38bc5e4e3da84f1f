#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>

#include "common/platform/memory.h"

namespace zemo::platform {

// The C runtime's heap shares pages between blocks: nothing safe to drop in
// place.
bool release_unused_pages(void*, void*) noexcept { return false; }

std::uint64_t peak_resident_bytes() noexcept {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return pmc.PeakWorkingSetSize;
}

}  // namespace zemo::platform
