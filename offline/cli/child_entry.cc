#include "offline/cli/child_entry.h"

#include "offline/client.h"

namespace zemo::cli {

// The isolated inference client starts this program as its child.
std::optional<int> maybe_run_child(int argc, char** argv) {
  int status = run_inference_child_if_requested(argc, argv);
  if (status < 0) return std::nullopt;
  return status;
}

}  // namespace zemo::cli
