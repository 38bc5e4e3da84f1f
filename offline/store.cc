// Placeholder until the package store lands.
#include "offline/engine.h"

namespace zemo {

std::vector<PairRecord> ZemoEngine::installed_pairs() { throw std::runtime_error("not built yet"); }
InstallResult ZemoEngine::install_package(const std::filesystem::path&, std::string_view) {
  throw std::runtime_error("not built yet");
}
void ZemoEngine::remove_package(std::string_view, std::string_view) { throw std::runtime_error("not built yet"); }

}  // namespace zemo
