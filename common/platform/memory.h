// Handing memory back to the system without moving what it holds.
#pragma once

namespace zemo::platform {

// Drops the whole pages within [begin, end) of our own heap memory that
// nothing will read again before writing (they read as zeros afterwards).
// False where the system cannot do that in place; the caller then shrinks
// by copying, if at all.
bool release_unused_pages(void* begin, void* end) noexcept;

}  // namespace zemo::platform
