#include "common/platform/display.h"

namespace zemo::platform {

// An interactive Windows session always has its desktop.
bool display_available() { return true; }

}  // namespace zemo::platform
