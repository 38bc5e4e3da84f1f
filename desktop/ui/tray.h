// The notification-area icon with the client's short menu, over the
// toolkit's tray facility (StatusNotifierItem or the XEmbed tray, whichever
// the desktop offers; the Windows notification area).
#pragma once

#include <QObject>

#include <memory>
#include <optional>
#include <string>

#include "desktop/ui/integrations.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace zemo::desktop {

// "zemo · 划词翻译", with " · " and the hotkey label when there is one.
std::string tray_title(const std::string& hotkey_label);

class TrayController : public QObject, public TrayHandle {
  Q_OBJECT
 public:
  explicit TrayController(TrayCallbacks callbacks);
  ~TrayController() override;
  bool start() override;
  void refresh() override;
  void stop() override;
  bool available() const override { return available_; }
  std::optional<std::string> error() const override { return error_; }
  // For tests that act through the menu itself.
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_.get(); }

 private:
  TrayCallbacks cb_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QAction* auto_action_ = nullptr;
  bool available_ = false;
  bool shown_after_end_ = false;
  std::optional<std::string> error_;
};

}  // namespace zemo::desktop
