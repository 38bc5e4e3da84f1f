// Placeholder until the detection policy lands.
#include "offline/engine.h"

namespace zemo {

std::string ZemoEngine::detect(std::string_view, std::string_view) {
  throw std::runtime_error("detect is not built yet");
}

}  // namespace zemo
