/*
 * Shows a small window with four tabs that carry the same notice, and changes no setting. The
 * constructor builds the pages without showing them; show_tab picks a page by its title and brings
 * the window forward, and closing just hides it.
 */
#include "desktop/ui/settings_placeholder.h"

#include <QCloseEvent>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "desktop/ui/app.h"

namespace zemo::desktop {

SettingsPlaceholder::SettingsPlaceholder(QWidget* owner, ZemoApp*) : QWidget(owner, Qt::Window) {
  setWindowTitle(QStringLiteral("zemo 设置"));
  setAccessibleName(QStringLiteral("zemo 设置"));
  resize(520, 360);
  auto* v = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  tabs_->setAccessibleName(QStringLiteral("设置分页"));
  for (const char* name : {"阅读", "语言", "词典", "关于"}) {
    // The page is handed to the tab widget, which owns it from then on.
    auto* page = new QWidget;
    auto* pv = new QVBoxLayout(page);
    auto* l = new QLabel(QStringLiteral("这一页的设置将在下一版提供。"));
    l->setWordWrap(true);
    pv->addWidget(l);
    pv->addStretch(1);
    tabs_->addTab(page, QString::fromUtf8(name));
  }
  v->addWidget(tabs_);
}

void SettingsPlaceholder::show_tab(const std::string& tab) {
  // A name that matches no title leaves the current tab selected.
  for (int i = 0; i < tabs_->count(); ++i)
    if (tabs_->tabText(i).toStdString() == tab) tabs_->setCurrentIndex(i);
  show();
  raise();
  activateWindow();
}

std::string SettingsPlaceholder::current_tab() const { return tabs_->tabText(tabs_->currentIndex()).toStdString(); }

void SettingsPlaceholder::closeEvent(QCloseEvent* event) {
  // Hidden, never destroyed: the next open shows the same window.
  event->ignore();
  hide();
}

}  // namespace zemo::desktop
