#include "common/platform/memory.h"

namespace zemo::platform {

// The C runtime's heap shares pages between blocks: nothing safe to drop in
// place.
bool release_unused_pages(void*, void*) noexcept { return false; }

}  // namespace zemo::platform
