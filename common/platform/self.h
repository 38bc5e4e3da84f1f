// Facts about the running program itself.
#pragma once

#include <filesystem>

namespace zemo::platform {

// The full path of the running executable; empty when the system will not say.
std::filesystem::path executable_path();

}  // namespace zemo::platform
