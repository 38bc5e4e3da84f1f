// Handing memory back to the system without moving what it holds.
#pragma once

#include <cstdint>

namespace zemo::platform {

// Drops the whole pages within [begin, end) of our own heap memory that
// nothing will read again before writing (they read as zeros afterwards).
// False where the system cannot do that in place; the caller then shrinks
// by copying, if at all.
bool release_unused_pages(void* begin, void* end) noexcept;

// The most memory this process has held resident so far, in bytes; 0 where
// the system will not say.
std::uint64_t peak_resident_bytes() noexcept;

}  // namespace zemo::platform
