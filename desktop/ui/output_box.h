// The reading window's output: read-only rich text with the named styles of
// a rendering, and links that show the hand pointer while hovered.
#pragma once

#include <QTextEdit>

#include <string>

namespace zemo::desktop {

class OutputBox : public QTextEdit {
  Q_OBJECT
 public:
  enum Style { Plain, Result, Pinyin, Meta, Accent };
  explicit OutputBox(QWidget* parent = nullptr);

  void clear_all();
  // One line (ended by a line feed) in a style.
  void append_line(const std::string& text, Style style);
  // One line in the link style, carrying `tag`.
  void append_link(const std::string& text, const std::string& tag);
  void finish();
  // The style names a character carries (tests read the rendering through it).
  QStringList styles_at(int position) const;

 signals:
  void linkPressed(const QString& tag);

 protected:
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void insert(const std::string& text, const QTextCharFormat& format, double bottom_margin);
  bool first_ = true;
};

}  // namespace zemo::desktop
