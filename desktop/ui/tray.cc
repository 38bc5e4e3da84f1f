/*
 * Puts the program in the system tray with a menu and a tooltip, and passes clicks on to the
 * callbacks it was given. start builds the menu and then the icon, refresh brings the tooltip and
 * check mark up to date, and stop takes both down again.
 */
#include "desktop/ui/tray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "desktop/ui/app.h"

namespace zemo::desktop {

// With the label "F8" the result is "zemo · 划词翻译 · F8"; with an empty label the last separator is
// left out too.
std::string tray_title(const std::string& label) {
  std::string t = "zemo · 划词翻译";
  if (!label.empty()) t += " · " + label;
  return t;
}

namespace {

QPixmap tray_image() {
  QPixmap p;
  if (p.load(QString::fromStdString(brand_image_path().string()))) return p;
  // Without the brand image: a blue square with a white "Z".
  QImage img(64, 64, QImage::Format_RGBA8888);
  img.fill(QColor(40, 110, 190, 255));
  QPainter painter(&img);
  painter.setPen(Qt::white);
  QFont f = painter.font();
  f.setPixelSize(28);
  f.setBold(true);
  painter.setFont(f);
  painter.drawText(QRect(20, 17, 30, 30), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("Z"));
  // The painter must let go of the image before the image is converted.
  painter.end();
  return QPixmap::fromImage(img);
}

}  // namespace

TrayController::TrayController(TrayCallbacks callbacks) : cb_(std::move(callbacks)) {}

TrayController::~TrayController() { stop(); }

bool TrayController::start() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    error_ = "系统没有通知区域（托盘），关闭窗口将退出 zemo。";
    return false;
  }
  menu_ = std::make_unique<QMenu>();
  menu_->setAccessibleName(QStringLiteral("zemo 托盘菜单"));
  // A callback that is not set gives no menu entry and a null action, so the results are tested
  // before use. The callback is copied into the connection.
  auto add = [&](const char* text, const std::function<void()>& fn) -> QAction* {
    if (!fn) return nullptr;
    QAction* a = menu_->addAction(QString::fromUtf8(text));
    QObject::connect(a, &QAction::triggered, this, [fn] { fn(); });
    return a;
  };
  QAction* show = add("显示 zemo", cb_.show);
  add("翻译剪贴板", cb_.clipboard);
  add("截图翻译", cb_.region);
  auto_action_ = add("划词自动翻译", cb_.auto_selection);
  if (auto_action_) auto_action_->setCheckable(true);
  menu_->addSeparator();
  add("设置…", cb_.settings);
  menu_->addSeparator();
  add("退出 zemo", cb_.quit_app);
  if (show) menu_->setDefaultAction(show);
  // The check mark is asked afresh whenever the menu opens.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (auto_action_) auto_action_->setChecked(cb_.auto_selection_checked && cb_.auto_selection_checked());
  });

  icon_ = std::make_unique<QSystemTrayIcon>(QIcon(tray_image()));
  // The icon does not take ownership of the menu, so the menu has to outlive it.
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if ((r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) && cb_.show) cb_.show();
  });
  // Needs icon_, without which refresh returns at once.
  refresh();
  icon_->show();
  available_ = true;
  return true;
}

void TrayController::refresh() {
  if (!icon_) return;
  std::string label = cb_.hotkey_label ? cb_.hotkey_label() : "";
  icon_->setToolTip(QString::fromStdString(tray_title(label)));
  if (auto_action_) auto_action_->setChecked(cb_.auto_selection_checked && cb_.auto_selection_checked());
}

// Also run by the destructor, and harmless when repeated or when start never succeeded. The icon
// goes before the menu it points to. shown_after_end_ lets the window be brought up once at most.
void TrayController::stop() {
  bool was = available_ || icon_ != nullptr;
  available_ = false;
  if (icon_) {
    icon_->hide();
    icon_.reset();
  }
  menu_.reset();
  // The reader is never left without a window once the icon goes.
  if (was && !shown_after_end_) {
    shown_after_end_ = true;
    if (cb_.show) cb_.show();
  }
}

}  // namespace zemo::desktop
