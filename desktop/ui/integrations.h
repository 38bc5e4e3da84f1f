// What the client needs of each system integration, so that the window runs
// the same over the platform's objects and over substitutes (the
// self-check's do-nothing hotkey and tray, the tests' recorders).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/lookup.h"
#include "desktop/core/ocr_text.h"
#include "desktop/platform/screen_capture.h"
#include "desktop/platform/watcher.h"
#include "offline/catalog.h"
#include "offline/planner.h"

namespace zemo::desktop {

class HotkeyHandle {
 public:
  virtual ~HotkeyHandle() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual std::optional<std::string> error() const = 0;
};

class WatcherHandle {
 public:
  virtual ~WatcherHandle() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  virtual std::optional<std::string> error() const = 0;
};

// The tray's menu commands; each is queued onto the GUI thread by the client.
struct TrayCallbacks {
  std::function<void()> show;
  std::function<void()> quit_app;
  std::function<void()> clipboard;
  std::function<void()> region;
  std::function<void()> settings;
  std::function<void()> auto_selection;
  std::function<bool()> auto_selection_checked;
  std::function<std::string()> hotkey_label;
};

class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  virtual bool start() = 0;
  virtual void refresh() = 0;
  virtual void stop() = 0;
  virtual bool available() const = 0;
  virtual std::optional<std::string> error() const = 0;
};

struct Integrations {
  std::function<std::unique_ptr<HotkeyHandle>(std::function<void()> callback, const std::string& choice)> make_hotkey;
  std::function<std::unique_ptr<WatcherHandle>(std::function<void()> on_gesture, std::function<NativeWindow()> own)>
      make_watcher;
  // Runs on the GUI thread (the tray is a widget of the toolkit).
  std::function<std::unique_ptr<TrayHandle>(TrayCallbacks)> make_tray;
  // Blocking; called on a thread of its own.
  std::function<void(const std::string& text, const std::string& language, bool toggle,
                     const std::optional<std::string>& culture)>
      speak;
  std::function<void()> stop_speech;
  // The selection of another program: without keys, then by the protected copy.
  std::function<std::string(double timeout)> capture;
  // The capture's child started ahead of the first capture, and ended at exit.
  std::function<void()> prepare_capture;
  std::function<void()> release_capture;
  std::function<std::string(NativeWindow window)> copy;
  std::function<PlanResult(ZemoEngine&, std::string_view, std::string_view, const DownloadPairOptions&)> download;
  // The look-ups' transport; empty: the real HTTPS client.
  Fetch fetch;
  // The screen region capture: its hotkey, the frozen screen (nullopt with
  // the reader's message), and the text of a grey picture for a source
  // choice, read in the recognition child (blocking; throws with the
  // reader's message). The child is started ahead and ended at exit.
  std::function<std::unique_ptr<HotkeyHandle>(std::function<void()> callback, const std::string& choice)>
      make_region_hotkey;
  // Escape held system-wide while the frozen screen is up (CANCEL_KEY).
  std::function<std::unique_ptr<HotkeyHandle>(std::function<void()> callback)> make_cancel_key;
  std::function<std::optional<ScreenGrab>(std::string& error)> grab_screen;
  std::function<std::string(const GrayImage& image, const std::string& source)> recognize;
  std::function<void(const std::string& source)> prepare_recognition;
  std::function<void()> release_recognition;
  // The recogniser languages installed.
  std::function<std::vector<std::string>()> recognition_languages;
  // Where recogniser languages are offered as downloads (Windows): those
  // that can be fetched, and the download of one (blocking, on a pool
  // thread; throws with the reader's message). Empty where the system's
  // packages provide them.
  std::function<std::vector<std::string>()> downloadable_recognition_languages;
  std::function<void(const std::string& name, const std::atomic<bool>* cancel, ByteProgress progress)>
      download_recognition_language;
  // Opens an address in the default browser; empty: the desktop's own way.
  std::function<void(const std::string& address)> open_url;
};

// The platform's objects (the tray over the toolkit's notification-area icon).
Integrations platform_integrations();

}  // namespace zemo::desktop
