// The settings window's stand-in until the real one lands: a small window
// with the four tab names, shown on the asked tab, hidden and shown again.
#pragma once

#include <QWidget>

#include <string>

class QTabWidget;

namespace zemo::desktop {

class ZemoApp;

class SettingsPlaceholder : public QWidget {
  Q_OBJECT
 public:
  SettingsPlaceholder(QWidget* owner, ZemoApp* app);
  void show_tab(const std::string& tab);
  std::string current_tab() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QTabWidget* tabs_;
};

}  // namespace zemo::desktop
