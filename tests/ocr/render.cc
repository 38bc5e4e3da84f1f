/*
 * Draws lines of text into a colour image with Qt and turns it into the grey picture that the
 * recogniser takes. Finished pictures can then be set beside each other on one ground to make
 * columns. Drawing needs fonts, so a QGuiApplication must exist before render_lines is called.
 */
#include "render.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <algorithm>

namespace zemo::test {

desktop::GrayImage render_lines(const QStringList& lines, const RenderOptions& o) {
  QFont font(o.family);
  font.setPixelSize(o.pixel_size);
  font.setStyleStrategy(QFont::PreferAntialias);
  QFontMetrics m(font);
  int width = o.width;
  if (width <= 0)
    for (const auto& l : lines) width = std::max(width, m.horizontalAdvance(l));
  int line_height = m.lineSpacing();
  QImage img(width + 2 * o.margin, line_height * static_cast<int>(lines.size()) + 2 * o.margin,
             QImage::Format_RGB32);
  img.fill(o.dark ? QColor(30, 32, 36) : QColor(250, 250, 250));
  QPainter p(&img);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setFont(font);
  p.setPen(o.dark ? QColor(225, 225, 225) : QColor(20, 20, 20));
  // drawText places the baseline, so the ascent is added; without it the first line would rise
  // into the top margin.
  for (int i = 0; i < lines.size(); ++i) p.drawText(o.margin, o.margin + i * line_height + m.ascent(), lines[i]);
  p.end();
  const auto* bits = img.constBits();
  // Format_RGB32 is 0xffRRGGBB per pixel: blue, green, red, 255 in memory on little-endian machines.
  return desktop::gray_region(bits, img.bytesPerLine() / 4, img.height(), 0, 0, img.width(), img.height());
}

desktop::GrayImage side_by_side(const desktop::GrayImage& a, const desktop::GrayImage& b, int gap) {
  desktop::GrayImage out;
  out.width = a.width + gap + b.width;
  out.height = std::max(a.height, b.height);
  // The corner pixel lies in the margin and gives the ground for the gap and for the space under
  // the shorter picture.
  std::uint8_t ground = a.pixels.empty() ? 250 : a.pixels[0];
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, ground);
  for (int y = 0; y < a.height; ++y)
    std::copy_n(a.pixels.begin() + y * a.width, a.width, out.pixels.begin() + y * out.width);
  for (int y = 0; y < b.height; ++y)
    std::copy_n(b.pixels.begin() + y * b.width, b.width, out.pixels.begin() + y * out.width + a.width + gap);
  return out;
}

}  // namespace zemo::test
