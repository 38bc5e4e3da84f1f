// Whether a graphical display is there to open windows on. Asked before the
// GUI toolkit starts, because the toolkit ends the process when it finds none.
#pragma once

namespace zemo::platform {

// False where windows plainly cannot appear (an X11/Wayland system with
// neither DISPLAY nor WAYLAND_DISPLAY set). True does not promise that the
// display answers.
bool display_available();

}  // namespace zemo::platform
