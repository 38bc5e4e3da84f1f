// The platform-neutral rules of the integrations.
#include <cstdlib>

#include "desktop/platform/hotkey.h"
#include "desktop/platform/watcher.h"

namespace zemo::desktop {

const HotkeyChoice& hotkey_choice(std::string_view choice) {
  for (const auto& h : HOTKEYS)
    if (h.choice == choice) return h;
  return HOTKEYS[0];
}

std::string hotkey_label(std::string_view choice) { return std::string(hotkey_choice(choice).label); }

bool is_selection_gesture(const std::optional<MousePoint>& down, const std::optional<MousePoint>& up,
                          const std::optional<MousePoint>& previous_up, std::int64_t double_click_ms) {
  if (!down || !up) return false;
  if (std::labs(up->x - down->x) >= DRAG_PIXELS || std::labs(up->y - down->y) >= DRAG_PIXELS) return true;
  if (!previous_up) return false;
  return up->time - previous_up->time <= double_click_ms && std::labs(up->x - previous_up->x) < DRAG_PIXELS &&
         std::labs(up->y - previous_up->y) < DRAG_PIXELS;
}

}  // namespace zemo::desktop
