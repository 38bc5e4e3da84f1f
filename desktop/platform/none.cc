// Builds without a desktop facility: every integration refuses at once,
// touching no system interface, and the client goes on without it.
#include <stdexcept>

#include "desktop/core/preferences.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/clipboard_copy.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/keystore.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/speech.h"
#include "desktop/platform/watcher.h"

#include "desktop/platform/instance.h"

namespace zemo::desktop {

bool force_foreground(std::uintptr_t) { return false; }
bool set_always_on_top(std::uintptr_t, bool) { return false; }


// Holds only the message that start() leaves for error().
struct GlobalHotkey::Impl {
  std::optional<std::string> error;
};

// The choice still goes through hotkey_choice(), so choice_ holds that function's result rather
// than the raw argument.
GlobalHotkey::GlobalHotkey(Callback callback, int hotkey_id, std::string_view choice)
    : callback_(std::move(callback)),
      hotkey_id_(hotkey_id),
      choice_(hotkey_choice(choice).choice),
      impl_(std::make_shared<Impl>()) {}
GlobalHotkey::~GlobalHotkey() { stop(); }
bool GlobalHotkey::supported() { return false; }
// error() is nullopt until the first call of start(), which sets the message and then fails.
bool GlobalHotkey::start() {
  impl_->error = "Global hotkeys are available on Windows only.";
  return false;
}
void GlobalHotkey::stop() {}
std::optional<std::string> GlobalHotkey::error() const { return impl_->error; }

struct SelectionWatcher::Impl {
  std::optional<std::string> error;
};
// Both callbacks are dropped unstored, so neither is ever called.
SelectionWatcher::SelectionWatcher(std::function<void()>, std::function<NativeWindow()>)
    : impl_(std::make_shared<Impl>()) {}
SelectionWatcher::~SelectionWatcher() { stop(); }
bool SelectionWatcher::start() {
  impl_->error = "划词自动翻译仅在 Windows 上可用。";
  return false;
}
void SelectionWatcher::stop() {}
bool SelectionWatcher::running() const { return false; }
std::optional<std::string> SelectionWatcher::error() const { return impl_->error; }

std::string capture_ui_automation(double) { return ""; }
void prepare_capture_child() {}
void release_capture_child() {}
std::optional<std::string> selection_source_unavailable() { return std::string("本系统没有可读取的选区。"); }
// Same text as selection_source_unavailable(), so both questions get one answer and neither is
// ever nullopt.
std::optional<std::string> selection_component_missing() { return selection_source_unavailable(); }
std::optional<int> maybe_run_platform_child(int, char**) { return std::nullopt; }
std::string copy_selection_with_clipboard_protection(NativeWindow) { return ""; }

namespace speech {
void speak(std::string_view, std::string_view, bool, std::optional<std::string>) {}
void stop() {}
}  // namespace speech

// path_ is filled in as on Windows, but read(), lookup() and save() here do not use it.
KeyStore::KeyStore(std::optional<std::filesystem::path> path)
    : path_(path ? *path : data_dir() / "keys.json") {}
std::string KeyStore::read(std::string_view) const { return ""; }
// nullopt says there is no store to ask. The Windows store instead answers "" for an entry it
// lacks, so callers can tell the two cases apart.
std::optional<std::string> KeyStore::lookup(std::string_view) const { return std::nullopt; }
// Throws rather than returning quietly, so a caller cannot take the key for saved.
void KeyStore::save(std::string_view, std::string_view) const {
  throw std::runtime_error("本机没有可用的密钥存储。");
}

namespace autostart {
bool enabled() { return false; }
// The returned text is the reason for refusing, and it is the same for switching on and off.
std::optional<std::string> set_enabled(bool) { return "只有安装后的 zemo 可以设置开机启动。"; }
}  // namespace autostart

}  // namespace zemo::desktop
