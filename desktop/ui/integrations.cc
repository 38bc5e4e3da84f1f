/*
 * Fills the table of callbacks through which the client reaches hotkeys, the selection watcher,
 * the tray, speech, capture and text recognition. Two small adapters each own a platform object
 * and forward to it, so callers see just the abstract handles. The recognition callbacks share one
 * reader through a shared pointer, so it lives as long as a copy of one of them does. `fetch` and
 * `open_url` stay empty here, which selects the defaults described in the header.
 */
#include "desktop/ui/integrations.h"

#include <algorithm>

#include "desktop/ocr/screen_reader.h"
#include "desktop/ocr/tessdata_download.h"
#include "desktop/platform/clipboard_copy.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/speech.h"
#include "desktop/ui/tray.h"

namespace zemo::desktop {

namespace {

// Serves the translation hotkey, the region hotkey and the cancel key alike; they differ in the id
// and choice passed in.
class PlatformHotkey : public HotkeyHandle {
 public:
  // The id comes last here so that it can default, but second in GlobalHotkey's constructor.
  PlatformHotkey(std::function<void()> cb, const std::string& choice, int id = DEFAULT_HOTKEY_ID)
      : h_(std::move(cb), id, choice) {}
  bool start() override { return h_.start(); }
  void stop() override { h_.stop(); }
  std::optional<std::string> error() const override { return h_.error(); }

 private:
  GlobalHotkey h_;
};

class PlatformWatcher : public WatcherHandle {
 public:
  PlatformWatcher(std::function<void()> on_gesture, std::function<NativeWindow()> own)
      : w_(std::move(on_gesture), std::move(own)) {}
  bool start() override { return w_.start(); }
  void stop() override { w_.stop(); }
  bool running() const override { return w_.running(); }
  std::optional<std::string> error() const override { return w_.error(); }

 private:
  SelectionWatcher w_;
};

}  // namespace

Integrations platform_integrations() {
  Integrations i;
  i.make_hotkey = [](std::function<void()> cb, const std::string& choice) {
    return std::make_unique<PlatformHotkey>(std::move(cb), choice);
  };
  i.make_watcher = [](std::function<void()> on_gesture, std::function<NativeWindow()> own) {
    return std::make_unique<PlatformWatcher>(std::move(on_gesture), std::move(own));
  };
  i.make_tray = [](TrayCallbacks cb) { return std::make_unique<TrayController>(std::move(cb)); };
  i.speak = [](const std::string& text, const std::string& language, bool toggle,
               const std::optional<std::string>& culture) { speech::speak(text, language, toggle, culture); };
  i.stop_speech = [] { speech::stop(); };
  i.capture = [](double timeout) { return capture_ui_automation(timeout); };
  i.prepare_capture = [] { prepare_capture_child(); };
  i.release_capture = [] { release_capture_child(); };
  i.copy = [](NativeWindow w) { return copy_selection_with_clipboard_protection(w); };
  // The choice goes through region_hotkey_choice first, so the key registered is the one that
  // lookup returns, not necessarily the string given.
  i.make_region_hotkey = [](std::function<void()> cb, const std::string& choice) {
    return std::make_unique<PlatformHotkey>(std::move(cb), std::string(region_hotkey_choice(choice).choice),
                                            REGION_HOTKEY_ID);
  };
  i.make_cancel_key = [](std::function<void()> cb) {
    return std::make_unique<PlatformHotkey>(std::move(cb), std::string(CANCEL_KEY.choice), CANCEL_KEY_ID);
  };
  i.grab_screen = [](std::string& error) { return grab_screen(error); };
  // One recogniser for the client's life, its child started ahead.
  auto reader = std::make_shared<ScreenReader>(tessdata_candidates(), tessdata_missing_message);
  i.recognize = [reader](const GrayImage& image, const std::string& source) { return reader->read(image, source); };
  i.prepare_recognition = [reader](const std::string& source) { reader->prepare(source); };
  // Closes the reader without destroying it: the other lambdas still hold it.
  i.release_recognition = [reader] { reader->close(); };
  i.recognition_languages = [reader] { return reader->installed(); };
  // Both download callbacks are set together or not at all. Callers must test them before use,
  // since calling an empty std::function throws.
  if (auto place = tessdata_download_place()) {
    // Worked out afresh on each call, so a newly installed language drops out. With a, b and c
    // downloadable and b installed, the offer is a, c.
    i.downloadable_recognition_languages = [reader] {
      auto have = reader->installed();
      std::vector<std::string> offer;
      for (auto& n : downloadable_tesseract_languages())
        if (std::find(have.begin(), have.end(), n) == have.end()) offer.push_back(std::move(n));
      return offer;
    };
    // `place` is copied into the lambda because the optional ends with the `if`. `cancel` is a
    // borrowed pointer, so the caller keeps the flag alive until the call returns.
    i.download_recognition_language = [place = *place](const std::string& name, const std::atomic<bool>* cancel,
                                                       ByteProgress progress) {
      TessdataDownload how;
      how.folder = place.folder;
      how.seed_from = place.seed_from;
      how.cancel = cancel;
      how.progress = std::move(progress);
      how.check = [](const std::filesystem::path& dir, const std::string& n) { check_tessdata_loads(dir, n); };
      download_tessdata(name, how);
    };
  }
  return i;
}

}  // namespace zemo::desktop
