// Child-process starts of the engine programs are recognised here, before
// the command line is parsed.
#pragma once

#include <optional>

namespace zemo::cli {

// When argv asks for a child mode, runs it and returns its exit status;
// otherwise returns nullopt and the command line runs as usual.
std::optional<int> maybe_run_child(int argc, char** argv);

}  // namespace zemo::cli
