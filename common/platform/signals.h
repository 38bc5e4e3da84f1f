// Interrupts of command-line programs.
#pragma once

#include <filesystem>

namespace zemo::platform {

// On SIGINT, SIGTERM or SIGHUP: removes `path`, then ends the process by
// that signal, so that an interrupted program leaves no temporary behind.
// One path at a time; an empty path forgets it (the signals then end the
// process as they would have).
void remove_on_interrupt(const std::filesystem::path& path);

}  // namespace zemo::platform
