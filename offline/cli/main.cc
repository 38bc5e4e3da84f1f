// Entry point of zemo-offline and zemo-engine: both run exactly this.
#include "offline/cli/child_entry.h"
#include "offline/cli/cli.h"
#include "common/platform/self.h"

int main(int argc, char** argv) {
  zemo::platform::binary_standard_streams();
  if (auto status = zemo::cli::maybe_run_child(argc, argv)) return *status;
  return zemo::cli::run_cli(argc, argv);
}
