// The client's one settings window: reading, language, dictionaries and AI,
// about. Most controls take effect at once through the client; the
// dictionary tab is saved together by its button.
#pragma once

#include <QLabel>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace zemo::desktop {

class ZemoApp;

inline constexpr const char* VERSION = "0.6.0";
inline constexpr const char* OXFORD_DEVELOPER_URL = "https://developer.oxforddictionaries.com/";
inline constexpr const char* PRODUCT_URL = "https://github.com/zemo-reader/zemo";

// A label in the link colour with a hand pointer; a left click runs its action.
class LinkLabel : public QLabel {
  Q_OBJECT
 public:
  LinkLabel(const QString& text, std::function<void()> action);

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  std::function<void()> action_;
};

class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  SettingsWindow(ZemoApp* app, const std::string& tab = "阅读");
  void show_tab(const std::string& tab = "阅读");
  void close_window();
  std::string current_tab() const;
  // The client keeps this box in step when the mode changes elsewhere.
  void set_auto_selection(bool on);

  // Controls, for the client's own tests and screen readers.
  QTabWidget* tabs = nullptr;
  QComboBox* hotkey = nullptr;
  QComboBox* region_hotkey = nullptr;
  QLabel* hotkey_status = nullptr;
  QCheckBox* auto_selection = nullptr;
  QLabel* auto_status = nullptr;
  QCheckBox* copy_fallback = nullptr;
  QCheckBox* auto_speak = nullptr;
  QComboBox* voice = nullptr;
  QCheckBox* autostart = nullptr;
  QLabel* autostart_status = nullptr;
  QComboBox* chinese_action = nullptr;
  QLabel* recognition_languages = nullptr;
  // Recogniser languages offered as downloads (only where the client offers them).
  QComboBox* recognition_download = nullptr;
  QPushButton* recognition_download_button = nullptr;
  QPushButton* recognition_cancel_button = nullptr;
  QProgressBar* recognition_progress = nullptr;
  QLabel* recognition_status = nullptr;
  QCheckBox* oxford_enabled = nullptr;
  QLineEdit* oxford_id = nullptr;
  QLineEdit* oxford_key = nullptr;
  QLineEdit* api_base = nullptr;
  QLineEdit* api_model = nullptr;
  QLineEdit* api_key = nullptr;
  QLabel* key_status = nullptr;
  QPushButton* save_button = nullptr;

  void _save_keys();
  // While true, the key fields wait for the key store ("读取中…").
  bool reading_keys() const { return reading_keys_; }
  bool saving_keys() const { return saving_keys_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _front_when_mapped(int tries);
  QWidget* reading_tab();
  QWidget* language_tab();
  QWidget* dictionary_tab();
  QWidget* about_tab();
  // The two key fields are filled when the key store answers, never by
  // waiting for it here.
  void _load_keys();
  void _keys_arrived(const std::map<std::string, std::optional<std::string>>& values);
  QLineEdit* key_field(const std::string& name) const;
  void _fill_recognition_downloads();
  void _download_recognition_language();
  // Set by "取消下载" and by closing the window; the running download reads it.
  std::shared_ptr<std::atomic<bool>> recognition_cancel_;
  bool recognition_busy_ = false;
  ZemoApp* app_;
  bool reading_keys_ = false;
  bool saving_keys_ = false;
  // Per key: its stored value was shown, or the reader typed in its field.
  // A key that is neither is left as stored when the tab is saved.
  std::map<std::string, bool> key_known_;
};

}  // namespace zemo::desktop
