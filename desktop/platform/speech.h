// Read-aloud with the system's voices, in a fresh child process per
// utterance; at most one utterance sounds at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zemo::desktop::speech {

// Blocks until speaking has ended, been stopped or been replaced. With
// `toggle`, a call while something sounds only stops it. Fails with a
// reader-facing message (std::runtime_error).
void speak(std::string_view text, std::string_view language = "en", bool toggle = true,
           std::optional<std::string> culture = std::nullopt);
// Ends the active utterance, if any; returns at once.
void stop();
// The process speaking now, if any (for tests and diagnostics).
std::optional<long> active_process_id();

}  // namespace zemo::desktop::speech
