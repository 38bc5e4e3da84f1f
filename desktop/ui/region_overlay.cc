#include "desktop/ui/region_overlay.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>

namespace zemo::desktop {

namespace {
const QColor kDim(0, 0, 0, 115);
const QColor kEdge(0x2f, 0x6f, 0x5e);
}  // namespace

RegionOverlayWindow::RegionOverlayWindow(RegionOverlay* owner, QScreen* screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::Tool),
      owner_(owner),
      screen_(screen) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("截图翻译选区"));
  setWindowTitle(QStringLiteral("zemo 截图翻译"));
  setCursor(Qt::CrossCursor);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  QRect g = screen->geometry();
  qreal dpr = screen->devicePixelRatio();
  // The toolkit keeps a monitor's top-left corner in device pixels and
  // divides only its size by the monitor's scale.
  device_ = QRect(g.x() - owner->grab_.x, g.y() - owner->grab_.y, static_cast<int>(std::lround(g.width() * dpr)),
                  static_cast<int>(std::lround(g.height() * dpr)));
  setGeometry(g);
}

void RegionOverlayWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRectF target(0, 0, width(), height());
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.drawImage(target, owner_->frozen(), device_);
  p.fillRect(rect(), kDim);
  qreal dpr = screen_->devicePixelRatio();
  QRect sel = owner_->selection().intersected(device_);
  if (!sel.isEmpty()) {
    QRectF logical((sel.x() - device_.x()) / dpr, (sel.y() - device_.y()) / dpr, sel.width() / dpr,
                   sel.height() / dpr);
    p.drawImage(logical, owner_->frozen(), sel);
    p.setPen(QPen(kEdge, 2));
    p.drawRect(logical.adjusted(-1, -1, 1, 1));
    QRect whole = owner_->selection();
    QString size = QStringLiteral("%1 × %2").arg(whole.width()).arg(whole.height());
    QRectF label(logical.left(), std::max(0.0, logical.top() - 22), 110, 20);
    p.fillRect(label, QColor(0, 0, 0, 170));
    p.setPen(Qt::white);
    p.drawText(label.adjusted(6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, size);
  }
  // The hint, at the top of every monitor.
  QString hint = QStringLiteral("拖动鼠标框选要翻译的文字 · Esc 或右键取消");
  QFont f = font();
  f.setPixelSize(15);
  p.setFont(f);
  QRect box = p.fontMetrics().boundingRect(hint).adjusted(-14, -8, 14, 8);
  box.moveCenter(QPoint(width() / 2, 34));
  p.fillRect(box, QColor(0, 0, 0, 170));
  p.setPen(Qt::white);
  p.drawText(box, Qt::AlignCenter, hint);
}

void RegionOverlayWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) return owner_->cancel();
  if (e->button() == Qt::LeftButton) owner_->press(e->globalPosition(), screen_);
}

void RegionOverlayWindow::mouseMoveEvent(QMouseEvent* e) { owner_->move(e->globalPosition(), screen_); }

void RegionOverlayWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) owner_->release(e->globalPosition(), screen_);
}

bool RegionOverlayWindow::event(QEvent* e) {
  // Escape is ours while the overlay is up: the main window's own Escape
  // (hide) must not see it, whichever window the toolkit thinks is active.
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

void RegionOverlayWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return owner_->cancel();
  QWidget::keyPressEvent(e);
}

RegionOverlay::RegionOverlay(ScreenGrab grab, Done done, QObject* parent)
    : QObject(parent), grab_(std::move(grab)), done_(std::move(done)) {
  frozen_ = QImage(grab_.bgra.data(), grab_.width, grab_.height, grab_.width * 4, QImage::Format_RGB32);
  for (QScreen* s : QGuiApplication::screens()) {
    auto* w = new RegionOverlayWindow(this, s);
    windows_.push_back(w);
  }
  for (auto* w : windows_) {
    w->show();
    if (w->windowHandle()) w->windowHandle()->setScreen(w->monitor());
    w->setGeometry(w->monitor()->geometry());
  }
  grab_input(100);
}

RegionOverlay::~RegionOverlay() {
  for (auto* w : windows_) delete w;
}

// The keyboard and pointer go to the overlay while it is up (it has no
// window manager frame to take focus through); tried until it is mapped.
void RegionOverlay::grab_input(int tries) {
  if (finished_ || windows_.empty()) return;
  QWidget* first = windows_.front();
  QWindow* h = first->windowHandle();
  if (!h || !h->isExposed()) {
    if (tries > 0) QTimer::singleShot(10, this, [this, tries] { grab_input(tries - 1); });
    return;
  }
  first->activateWindow();
  first->setFocus();
  first->grabKeyboard();
}

QRect RegionOverlay::selection() const {
  if (!dragging_) return {};
  // The pixels between the two corners: a drag from x 40 to x 240 is 200 wide.
  return QRect(QPoint(std::min(start_.x(), end_.x()), std::min(start_.y(), end_.y())),
               QSize(std::abs(end_.x() - start_.x()), std::abs(end_.y() - start_.y())));
}

QPoint RegionOverlay::to_device(const QPointF& global, QScreen* fallback) const {
  QScreen* s = QGuiApplication::screenAt(global.toPoint());
  if (!s) s = fallback;
  QRect g = s->geometry();
  qreal dpr = s->devicePixelRatio();
  QPoint d(static_cast<int>(std::lround(g.x() + (global.x() - g.x()) * dpr)) - grab_.x,
           static_cast<int>(std::lround(g.y() + (global.y() - g.y()) * dpr)) - grab_.y);
  return QPoint(std::clamp(d.x(), 0, grab_.width), std::clamp(d.y(), 0, grab_.height));
}

void RegionOverlay::press(const QPointF& global, QScreen* screen) {
  if (finished_) return;
  dragging_ = true;
  start_ = end_ = to_device(global, screen);
  for (auto* w : windows_) w->update();
}

void RegionOverlay::move(const QPointF& global, QScreen* screen) {
  if (finished_ || !dragging_) return;
  end_ = to_device(global, screen);
  for (auto* w : windows_) w->update();
}

void RegionOverlay::release(const QPointF& global, QScreen* screen) {
  if (finished_ || !dragging_) return;
  end_ = to_device(global, screen);
  QRect r = selection();
  // A click, or a rectangle too thin to hold a letter, is no choice.
  if (r.width() < MIN_SIDE || r.height() < MIN_SIDE) return finish(std::nullopt);
  finish(r);
}

void RegionOverlay::cancel() { finish(std::nullopt); }

void RegionOverlay::finish(std::optional<QRect> rect) {
  if (finished_) return;
  finished_ = true;
  std::optional<GrayImage> image;
  if (rect)
    image = gray_region(grab_.bgra.data(), grab_.width, grab_.height, rect->x(), rect->y(), rect->width(),
                        rect->height());
  for (auto* w : windows_) {
    w->releaseKeyboard();
    w->hide();
  }
  // The answer comes after the event that ended the overlay has been
  // handled, and the overlay goes with it.
  QTimer::singleShot(0, this, [this, image = std::move(image)]() mutable {
    Done done = std::move(done_);
    deleteLater();
    if (done) done(std::move(image));
  });
}

}  // namespace zemo::desktop
