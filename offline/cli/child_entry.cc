#include "offline/cli/child_entry.h"

namespace zemo::cli {

// No child modes yet: the isolated inference client adds its own here.
std::optional<int> maybe_run_child(int /*argc*/, char** /*argv*/) { return std::nullopt; }

}  // namespace zemo::cli
