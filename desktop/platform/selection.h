// Reading the text selected in another program without touching the
// clipboard or sending keys, in a freshly started child process of our own
// program so that the wait has a firm bound whatever the other program does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zemo::desktop {

inline constexpr std::size_t CAPTURE_MAX_CHARS = 6000;

// The selection, trimmed, at most CAPTURE_MAX_CHARS code points, or "" when
// there is none or it cannot be had within `timeout` seconds. Never fails.
std::string capture_ui_automation(double timeout = 2.0);

// Starting a child costs far more than the read (tens of milliseconds for the
// client program's libraries), so the child for the next capture is started
// ahead and waits for its question; each capture still has a child of its
// own. prepare_capture_child starts that waiting child now (the client calls
// it once at start-up; later captures start the next one themselves);
// release_capture_child ends it. Both are cheap and never fail; builds
// without children do nothing.
void prepare_capture_child();
void release_capture_child();

// Whether the selection can be asked of the system at all (the self-check's
// probe): UI Automation initialised with a root element on Windows, an X
// display that answers for PRIMARY on X11. Nothing when it can; otherwise
// why not.
std::optional<std::string> selection_source_unavailable();

// Whether the facility is installed at all, which the self-check's first
// step asks before any use: UI Automation's client object can be created on
// Windows (its root element is the later, separate check); on X11 the same
// as above.
std::optional<std::string> selection_component_missing();

// Child starts of the desktop integrations (the capture child, and any other
// helper process the platform needs): when argv asks for one, runs it and
// returns its exit status; otherwise nullopt, touching nothing.
std::optional<int> maybe_run_platform_child(int argc, char** argv);

}  // namespace zemo::desktop
