// The screen region capture of the client: the hotkey, the tray entry and
// the window's button freeze the screen; the rectangle the reader drags is
// read by the recognition child and handed over as a captured selection.
#include <QPushButton>
#include <QLabel>
#include <QTimer>

#include "desktop/core/languages.h"
#include "desktop/core/lookup.h"
#include "desktop/platform/hotkey.h"
#include "desktop/ui/app.h"
#include "desktop/ui/region_overlay.h"

namespace zemo::desktop {

namespace {

// A null pointer throws nothing and falls through to the general retry message, as does an
// exception not derived from std::exception.
std::string message_of(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "文字识别失败，请重试。";
}

}  // namespace

// Null when no hotkey factory is supplied, so callers test the handle before using it. The key's
// callback goes through _after instead of calling capture_region directly.
std::unique_ptr<HotkeyHandle> ZemoApp::_make_region_hotkey(const std::string& choice) {
  if (!integrations.make_region_hotkey) return nullptr;
  return integrations.make_region_hotkey([this] { _after([this] { capture_region(); }); }, choice);
}

void ZemoApp::_start_region_capture() {
  region_hotkey = _make_region_hotkey(preferences.value("region_hotkey", std::string(DEFAULT_REGION_HOTKEY)));
  if (region_hotkey) region_hotkey->start();
  if (integrations.prepare_recognition) integrations.prepare_recognition(_selected_source());
}

// The hotkey goes first so that it cannot open a new capture during the teardown. While a delayed
// capture is pending, region_overlay is a plain QObject; the cast then gives null and there is no
// overlay to cancel.
void ZemoApp::_stop_region_capture() {
  if (region_hotkey) region_hotkey->stop();
  cancel_key.reset();
  if (auto* o = qobject_cast<RegionOverlay*>(region_overlay.data())) o->cancel();
  if (integrations.release_recognition) integrations.release_recognition();
}

// Returns nullopt on success and otherwise the error text, which may be empty. The old hotkey
// stops before the new one starts, so the two do not compete for one combination. The preference
// is written only after a successful start; on failure the stored choice is unchanged and the
// hotkey is rebuilt from it.
std::optional<std::string> ZemoApp::apply_region_hotkey(const std::string& choice) {
  if (region_hotkey) region_hotkey->stop();
  auto next = _make_region_hotkey(choice);
  if (!next || !next->start()) {
    std::string err = next && next->error() ? *next->error() : "";
    region_hotkey = _make_region_hotkey(preferences.value("region_hotkey", std::string(DEFAULT_REGION_HOTKEY)));
    if (region_hotkey) region_hotkey->start();
    return err;
  }
  region_hotkey = std::move(next);
  update_preference("region_hotkey", std::string(region_hotkey_choice(choice).choice));
  return std::nullopt;
}

std::string ZemoApp::recognition_languages_text() const {
  std::vector<std::string> names = integrations.recognition_languages ? integrations.recognition_languages()
                                                                      : std::vector<std::string>{};
  if (names.empty()) return "截图翻译：没有找到文字识别数据，暂时无法识别截图里的文字。";
  auto labels = [](const std::vector<std::string>& list) {
    std::string t;
    for (std::size_t i = 0; i < list.size(); ++i) t += (i ? "、" : "") + tesseract_label(list[i]);
    return t;
  };
  std::vector<std::string> automatic;
  std::string plan = plan_ocr_languages(AUTO_CODE, names).languages;
  // Splits the plan at each plus sign: "eng+fra" gives "eng" with at moving from 0 to 4, then
  // "fra" with at moving to 8, past the size of 7, which ends the loop.
  for (std::size_t at = 0; at < plan.size();) {
    std::size_t plus = plan.find('+', at);
    if (plus == std::string::npos) plus = plan.size();
    automatic.push_back(plan.substr(at, plus - at));
    at = plus + 1;
  }
  return "截图翻译可识别：" + labels(names) + "。原文为“自动识别”时按" + labels(automatic) + "识别。";
}

void ZemoApp::capture_region(int delay_ms, bool hide_window) {
  if (_closed || _busy || region_overlay || !integrations.grab_screen) return;
  // The recogniser loads the languages of the current choice while the reader drags.
  if (integrations.prepare_recognition) integrations.prepare_recognition(_selected_source());
  // True only for a window that was on view, so cancelling does not bring up one that was already
  // hidden.
  bool restore = hide_window && root->isVisible();
  if (restore) root->hide();
  if (delay_ms <= 0) return _begin_region(restore);
  // A placeholder keeps a second request out until the screen is frozen.
  auto* pending = new QObject(this);
  region_overlay = pending;
  QTimer::singleShot(delay_ms, this, [this, pending, restore] {
    // Cleared first, since _begin_region refuses to run while region_overlay is set.
    if (region_overlay == pending) region_overlay = nullptr;
    pending->deleteLater();
    _begin_region(restore);
  });
}

// The conditions are tested again because the app may have closed or become busy during the delay.
void ZemoApp::_begin_region(bool restore_window) {
  if (_closed || _busy || region_overlay) return;
  std::string error;
  std::optional<ScreenGrab> grab = integrations.grab_screen(error);
  if (!grab) {
    if (restore_window) show_window(false);
    _error(error);
    return;
  }
  region_overlay = new RegionOverlay(
      std::move(*grab),
      [this, restore_window](std::optional<GrayImage> image) {
        cancel_key.reset();
        _region_chosen(std::move(image), restore_window);
      },
      this);
  // Escape cancels even where the system leaves the keyboard with the
  // program behind the frozen screen. Without it (another program holds
  // Escape) the overlay's own keys still work.
  if (integrations.make_cancel_key) {
    // A QPointer, so an Escape delivered late finds null once this overlay has been deleted.
    QPointer<QObject> overlay = region_overlay;
    cancel_key = integrations.make_cancel_key([this, overlay] {
      _after([overlay] {
        if (auto* o = qobject_cast<RegionOverlay*>(overlay.data())) o->cancel();
      });
    });
    if (!cancel_key->start()) cancel_key.reset();
  }
}

void ZemoApp::_region_chosen(std::optional<GrayImage> image, bool restore_window) {
  if (_closed) return;
  if (!image || image->width <= 0 || image->height <= 0) {
    // Cancelled: everything as it was.
    if (restore_window) show_window(false);
    return;
  }
  if (_busy || !integrations.recognize) return;
  _busy = true;
  long generation = _generation;
  std::string source = _selected_source();
  auto recognize = integrations.recognize;
  status->setText(QStringLiteral("正在识别截图里的文字…"));
  // The second callback runs on the pool thread too, so it only passes the outcome through _after;
  // _region_done is what touches the widgets. The function, image and source are captured by
  // value, so the job does not reach into the app for them.
  bool submitted = pool->submit<std::string>(
      [recognize, image = std::move(*image), source] { return recognize(image, source); },
      [this, generation](Outcome<std::string> job) {
        _after([this, job = std::move(job), generation] { _region_done(job, generation); });
      });
  // A refused job never calls back, so _region_done would not clear the flag.
  if (!submitted) _busy = false;
}

void ZemoApp::_region_done(const Outcome<std::string>& job, long generation) {
  // Cleared before the checks: a result of an outdated generation is dropped, yet its job has
  // still ended.
  _busy = false;
  if (_closed || generation != _generation) return;
  if (!job.ok()) {
    show_window(true);
    _error(message_of(job.error));
    return;
  }
  std::string text = clean(*job.value);
  if (text.empty()) {
    show_window(true);
    status->setText(QStringLiteral("框选的区域里没有识别出文字。可以框得贴近文字一些，或放大后再试。"));
    return;
  }
  _invalidate();
  _replace_input(text);
  show_window(true);
  translate();
}

}  // namespace zemo::desktop
