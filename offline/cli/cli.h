// The engine command line, shared by the zemo-offline and zemo-engine
// entry points.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zemo::cli {

// What the command line asked for, after parsing.
struct Options {
  std::string program;              // name shown in usage texts
  std::optional<std::string> root;  // --root DIR
  bool worker = false;              // --worker
  bool models = false;              // --models
  std::string command;              // empty when none was given
  std::vector<std::string> args;    // the command's positional arguments
  std::string sha256;               // install --sha256 HEX
};

// Parses, runs and reports; returns the process exit status (0 success,
// 1 failure of the command, 2 usage error).
int run_cli(int argc, char** argv);

}  // namespace zemo::cli
