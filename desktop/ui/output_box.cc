/*
 * Builds the output as a text document with one block per line, each span carrying its style's
 * name. Lines and links both go through `insert`, which always writes at the end with a cursor of
 * its own. A rendering starts with `clear_all`, appends its lines, and calls `finish` to bring the
 * view back to the top. Links are handled by the mouse overrides, which find the tag under the
 * pointer and emit it as a signal.
 */
#include "desktop/ui/output_box.h"

#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>

#include "desktop/ui/app.h"

namespace zemo::desktop {

namespace {

// The style's name travels in a custom property so that tests (and screen
// readers through the text) see which style a span carries.
constexpr int kStyleProperty = QTextFormat::UserProperty + 1;

// Result, Pinyin and Meta replace the base font with fixed sizes of 14, 20 and 9 points; Accent
// and Plain keep it, so they follow the widget's font.
QTextCharFormat format_for(OutputBox::Style style, const QFont& base) {
  QTextCharFormat f;
  QFont font = base;
  const char* name = "plain";
  switch (style) {
    case OutputBox::Result:
      font = QFont(text_font_family(), 14);
      name = "result";
      break;
    case OutputBox::Pinyin:
      font = QFont(text_font_family(), 20);
      f.setForeground(QColor(ACCENT));
      name = "pinyin";
      break;
    case OutputBox::Meta:
      font = QFont(text_font_family(), 9);
      f.setForeground(QColor("#777"));
      name = "meta";
      break;
    case OutputBox::Accent:
      f.setForeground(QColor(ACCENT));
      name = "accent";
      break;
    case OutputBox::Plain:
      break;
  }
  f.setFont(font);
  f.setProperty(kStyleProperty, QString::fromLatin1(name));
  return f;
}

}  // namespace

OutputBox::OutputBox(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setFrameShape(QFrame::Box);
  setLineWidth(1);
  // Without tracking, move events arrive only while a button is held, and hovering over a link
  // would not change the pointer.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  viewport()->setCursor(Qt::ArrowCursor);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPalette p = palette();
  p.setColor(QPalette::Base, QColor("#fbfbf9"));
  setPalette(p);
  setAutoFillBackground(true);
}

// An emptied document still has one empty block; resetting `first_` lets the next line fill it
// rather than leave a blank line on top.
void OutputBox::clear_all() {
  clear();
  first_ = true;
}

void OutputBox::insert(const std::string& text, const QTextCharFormat& format, double bottom_margin) {
  QTextCursor c(document());
  c.movePosition(QTextCursor::End);
  if (!first_) c.insertBlock();
  first_ = false;
  QTextBlockFormat b;
  b.setBottomMargin(bottom_margin);
  // A new block inherits the previous block's format, so without this a plain line after a Result
  // would keep its margin of 4.
  c.setBlockFormat(b);
  // Lines of a multi-line text become blocks of the same style.
  QString t = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  // Empty parts are kept: "a\n" gives "a" and an empty line, and empty text still takes up one
  // line.
  const QStringList lines = t.split(QLatin1Char('\n'));
  for (int i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      c.insertBlock();
      c.setBlockFormat(b);
    }
    c.insertText(lines[i], format);
  }
}

void OutputBox::append_line(const std::string& text, Style style) {
  insert(text, format_for(style, font()), style == Result ? 4 : 0);
}

void OutputBox::append_link(const std::string& text, const std::string& tag) {
  QTextCharFormat f = format_for(Plain, font());
  f.setForeground(QColor(LINK));
  f.setFontUnderline(true);
  f.setAnchor(true);
  f.setAnchorHref(QString::fromStdString(tag));
  f.setProperty(kStyleProperty, QStringLiteral("link"));
  insert(text, f, 0);
}

// The widget's own cursor can be pushed along by the inserted text, so it is put back at the
// start.
void OutputBox::finish() {
  QTextCursor c(document());
  c.movePosition(QTextCursor::Start);
  setTextCursor(c);
}

QStringList OutputBox::styles_at(int position) const {
  QTextCursor c(document());
  c.setPosition(position);
  // charFormat describes the character before the cursor, so stepping from 0 to 1 reads character
  // 0.
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  QTextCharFormat f = c.charFormat();
  QStringList out{f.property(kStyleProperty).toString()};
  if (f.isAnchor()) out << f.anchorHref();
  return out;
}

void OutputBox::mouseMoveEvent(QMouseEvent* e) {
  viewport()->setCursor(anchorAt(e->pos()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
  QTextEdit::mouseMoveEvent(e);
}

void OutputBox::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    QString tag = anchorAt(e->pos());
    if (!tag.isEmpty()) {
      // Returning here keeps a press on a link from also starting a text selection.
      emit linkPressed(tag);
      return;
    }
  }
  QTextEdit::mousePressEvent(e);
}

void OutputBox::leaveEvent(QEvent* e) {
  viewport()->setCursor(Qt::ArrowCursor);
  QTextEdit::leaveEvent(e);
}

}  // namespace zemo::desktop
