// The frozen screen, dimmed, on every monitor, on which the reader drags the
// rectangle whose text is to be read. Escape, a right click or a click
// without a drag cancels.
#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "desktop/core/ocr_text.h"
#include "desktop/platform/screen_capture.h"

class QScreen;

namespace zemo::desktop {

class RegionOverlay;

// One monitor's part of the overlay.
class RegionOverlayWindow : public QWidget {
  Q_OBJECT
 public:
  RegionOverlayWindow(RegionOverlay* owner, QScreen* screen);
  // This monitor in the picture's device pixels.
  QRect device_rect() const { return device_; }
  QScreen* monitor() const { return screen_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool event(QEvent* e) override;

 private:
  RegionOverlay* owner_;
  QScreen* screen_;
  QRect device_;
};

class RegionOverlay : public QObject {
  Q_OBJECT
 public:
  // The chosen rectangle of the picture in grey, or nothing when cancelled;
  // called once, on the GUI thread, after the overlay has gone.
  using Done = std::function<void(std::optional<GrayImage>)>;
  RegionOverlay(ScreenGrab grab, Done done, QObject* parent = nullptr);
  ~RegionOverlay() override;

  void cancel();
  // The rectangle being dragged, in the picture's device pixels (empty: none).
  QRect selection() const;
  const QImage& frozen() const { return frozen_; }
  const std::vector<RegionOverlayWindow*>& windows() const { return windows_; }

  // The smallest rectangle that is read rather than taken for a click.
  static constexpr int MIN_SIDE = 4;

 private:
  friend class RegionOverlayWindow;
  QPoint to_device(const QPointF& global, QScreen* fallback) const;
  void press(const QPointF& global, QScreen* screen);
  void move(const QPointF& global, QScreen* screen);
  void release(const QPointF& global, QScreen* screen);
  void finish(std::optional<QRect> rect);
  void grab_input(int tries);

  ScreenGrab grab_;
  QImage frozen_;
  Done done_;
  std::vector<RegionOverlayWindow*> windows_;
  bool dragging_ = false;
  bool finished_ = false;
  QPoint start_, end_;
};

}  // namespace zemo::desktop
