// The optional "translate after selecting" mode: a system-wide watch of the
// left mouse button that reports drags and double-clicks made outside the
// client's own window. Events are only recorded; the report goes out on
// another thread 150 ms after the release.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zemo::desktop {

inline constexpr int DRAG_PIXELS = 6;

struct MousePoint {
  long x = 0;
  long y = 0;
  std::int64_t time = 0;  // milliseconds, as the system reports them
};

bool is_selection_gesture(const std::optional<MousePoint>& down, const std::optional<MousePoint>& up,
                          const std::optional<MousePoint>& previous_up, std::int64_t double_click_ms);

// A native top-level window handle (HWND on Windows, an X window id on X11), 0 for none.
using NativeWindow = std::uintptr_t;

class SelectionWatcher {
 public:
  SelectionWatcher(std::function<void()> on_gesture, std::function<NativeWindow()> own_window = {});
  ~SelectionWatcher();  // stops
  SelectionWatcher(const SelectionWatcher&) = delete;
  SelectionWatcher& operator=(const SelectionWatcher&) = delete;

  bool start();
  void stop();
  bool running() const;
  std::optional<std::string> error() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zemo::desktop
