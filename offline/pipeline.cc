// Placeholder until the translation pipeline lands.
#include "offline/engine.h"

namespace zemo {

struct CachedModel {};

std::string ZemoEngine::translate(std::string_view, std::string_view, std::string_view) {
  throw std::runtime_error("translate is not built yet");
}

}  // namespace zemo
