// The child roles of the Linux integrations, run by maybe_run_platform_child
// in a freshly started process of our own program.
#pragma once

#include <string>
#include <vector>

namespace zemo::desktop::posix {

// args: what follows the role on the command line. Each returns the exit status.
int run_capture_child(const std::vector<std::string>& args);
int run_clipboard_keeper(const std::vector<std::string>& args);
int run_speech_child(const std::vector<std::string>& args);

}  // namespace zemo::desktop::posix
