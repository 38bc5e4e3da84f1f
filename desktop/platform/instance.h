// The process-level facilities of the desktop client's start-up: the single
// instance, DPI awareness and the work area of the monitor under a point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace zemo::desktop {

// Held for the client's life; releasing it lets the next client start.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Nothing when another client holds the instance (or, on Windows, when the
// mutex cannot be created: the launch then behaves as a second launch).
// Linux: an exclusive flock on "instance.lock" in `data_dir` (created when
// missing). A lock file that cannot be opened at all (an unwritable data
// directory) gives a lock that holds nothing: no other client can hold a
// file that cannot be opened, and a client that starts beats one that
// silently does not.
std::unique_ptr<InstanceLock> acquire_single_instance(const std::filesystem::path& data_dir);

// System DPI awareness on Windows; nothing elsewhere. Failures are ignored.
void enable_dpi_awareness();

// Brings a top-level window of ours to the front with the keyboard focus,
// as a pager would ask the window manager (no focus-stealing refusal: the
// reader pressed our hotkey). False when the system refused or has no way.
bool force_foreground(std::uintptr_t window);

// Keeps a shown top-level window of ours above all others, or not; asked of
// the window manager directly so that the toolkit never re-creates the
// window for it. False when the system refused or has no way.
bool set_always_on_top(std::uintptr_t window, bool on);

struct WorkArea {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
// The work area of the monitor nearest to (x, y), from the system; nothing
// where the system gives none (the caller then asks the toolkit).
std::optional<WorkArea> work_area(int x, int y);

}  // namespace zemo::desktop
