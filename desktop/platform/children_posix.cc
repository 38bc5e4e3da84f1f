// Recognises the child starts of the Linux integrations before anything else
// of the program runs.
#include <cstring>

#include "desktop/platform/posix_child.h"
#include "desktop/platform/posix_children.h"
#include "desktop/platform/selection.h"

namespace zemo::desktop {

std::optional<int> maybe_run_platform_child(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], posix::PLATFORM_CHILD_ARGUMENT) != 0) return std::nullopt;
  std::string role = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  if (role == "capture") return posix::run_capture_child(args);
  if (role == "clipboard-keeper") return posix::run_clipboard_keeper(args);
  if (role == "speech") return posix::run_speech_child(args);
  return 2;
}

}  // namespace zemo::desktop
