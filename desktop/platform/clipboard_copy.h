// The last way of getting a selection: press Ctrl+C for the reader and read
// the clipboard, but only when what it held before can be put back exactly
// (nothing, or text alone), and put it back unless another program wrote to
// the clipboard meanwhile.
#pragma once

#include <optional>
#include <string>

#include "desktop/platform/watcher.h"

namespace zemo::desktop {

// `window`: the client's main window (it owns the clipboard while restoring).
// The copied text trimmed, or "" on every failure. Never fails.
std::string copy_selection_with_clipboard_protection(NativeWindow window);

// Why the copy fallback cannot work in this session (no X11 display, a
// Wayland session, a display without the needed extensions), or nullopt.
std::optional<std::string> copy_fallback_unavailable();

}  // namespace zemo::desktop
