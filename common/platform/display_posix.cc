/*
 * Reports a display when either variable is set and not empty, without connecting to it.
 */
#include "common/platform/display.h"

#include <cstdlib>
#include <initializer_list>

namespace zemo::platform {

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

}  // namespace zemo::platform
