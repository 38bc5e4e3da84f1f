// Text drawn as a screen shows it (anti-aliased, at screen sizes), for the
// recognition tests and the benchmark: never a picture from the repository.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include "desktop/core/ocr_text.h"

namespace zemo::test {

struct RenderOptions {
  QString family = "DejaVu Sans";
  int pixel_size = 16;
  bool dark = false;  // light text on a dark ground
  int margin = 12;
  int width = 0;  // 0: as wide as the longest line
};

// The lines, one under the other, in grey.
desktop::GrayImage render_lines(const QStringList& lines, const RenderOptions& options = {});

// Several pictures side by side (columns) with `gap` pixels between them.
desktop::GrayImage side_by_side(const desktop::GrayImage& left, const desktop::GrayImage& right, int gap);

}  // namespace zemo::test
