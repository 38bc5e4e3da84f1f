// What a screen reader gets of this process's windows over AT-SPI, and the
// check that it hears what a sighted reader sees: every shown label and
// button carries its visible text in its accessible name (or description).
// Header-only: the Qt tests of the client and the package manager use it.
#pragma once

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProcess>
#include <QTabBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zemo::test {

struct AccessibleNode {
  std::string role, name, description;
  bool showing = false;
  QRect extents;
};

// Asks over the accessibility bus from another process (the walker of
// tests/support/atspi_tree.py) while this thread's event loop runs on: the
// toolkit answers the reader's questions from it. Empty on failure, with
// the reason in `error`.
inline std::vector<AccessibleNode> accessibility_tree(std::string* error = nullptr, int timeout_ms = 60000) {
  QProcess walker;
  walker.setProgram(QStringLiteral("/usr/bin/python3"));
  walker.setArguments({QStringLiteral(ZEMO_SOURCE_DIR "/tests/support/atspi_tree.py"),
                       QString::number(QCoreApplication::applicationPid())});
  // A loop of our own, woken by every request: a polling wait would hold
  // each of the reader's many questions for its period.
  QEventLoop loop;
  QObject::connect(&walker, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&walker, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  walker.start();
  if (walker.state() != QProcess::NotRunning) loop.exec();
  bool ended = walker.state() == QProcess::NotRunning;
  if (!ended) {
    walker.kill();
    walker.waitForFinished(5000);
  }
  std::string out = walker.readAllStandardOutput().toStdString();
  std::string err = walker.readAllStandardError().toStdString();
  std::vector<AccessibleNode> nodes;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!ended || walker.exitCode() != 0 || !j.is_array()) {
    if (error) *error = (ended ? "walker failed: " : "walker timed out: ") + err;
    return nodes;
  }
  for (const auto& n : j) {
    AccessibleNode a;
    a.role = n.value("role", "");
    a.name = n.value("name", "");
    a.description = n.value("description", "");
    a.showing = n.value("showing", false);
    if (auto e = n.find("extents"); e != n.end() && e->is_array() && e->size() == 4)
      a.extents = QRect((*e)[0].get<int>(), (*e)[1].get<int>(), (*e)[2].get<int>(), (*e)[3].get<int>());
    nodes.push_back(std::move(a));
  }
  return nodes;
}

// What a sighted reader sees written on the widget.
inline std::string visible_text(const QWidget* w) {
  QString t;
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    t = l->text();
    if (l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(t)))
      t = QTextDocumentFragment::fromHtml(t).toPlainText();
  } else if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
    // "&x" underlines x; "&&" is a written "&".
    t = b->text();
    t.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QChar(1), QLatin1Char('&'));
  }
  return t.trimmed().toStdString();
}

// Every label and button of `window` that is on screen, checked against the
// tree: a node of its place and kind exists, its name is not empty, and its
// name or description holds the visible text. The tabs of every tab bar are
// read by their titles. Gives one line per fault.
inline std::vector<std::string> unread_texts(const QWidget* window, const std::vector<AccessibleNode>& tree) {
  std::vector<std::string> faults;
  auto node_at = [&](const QWidget* w, const std::vector<std::string>& roles) -> const AccessibleNode* {
    QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
    // A check box may give its box and text a little inside its widget.
    const AccessibleNode* inside = nullptr;
    for (const auto& n : tree) {
      if (std::find(roles.begin(), roles.end(), n.role) == roles.end()) continue;
      if (n.extents == r) return &n;
      if (!inside && r.contains(n.extents.center()) && r.adjusted(-2, -2, 2, 2).contains(n.extents)) inside = &n;
    }
    return inside;
  };
  std::vector<const QWidget*> widgets{window};
  for (auto* w : window->findChildren<QWidget*>()) widgets.push_back(w);
  for (const QWidget* w : widgets) {
    if (!w->isVisible() || w->window() != window) continue;
    std::vector<std::string> roles;
    if (auto* l = qobject_cast<const QLabel*>(w)) {
      // A picture without a name is decoration (the error box's icon).
      if (l->text().isEmpty() && l->accessibleName().isEmpty()) continue;
      roles = {"label", "image", "icon"};
    }
    else if (qobject_cast<const QAbstractButton*>(w) && !qobject_cast<const QTabBar*>(w->parentWidget()))
      roles = {"push button", "check box", "radio button", "toggle button"};
    else
      continue;
    std::string text = visible_text(w);
    std::string what = std::string(w->metaObject()->className()) + " \"" + text + "\"";
    const AccessibleNode* n = node_at(w, roles);
    if (!n) {
      std::string there;
      QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
      for (const auto& m : tree)
        if (m.extents.intersects(r)) there += " [" + m.role + " \"" + m.name + "\" " + std::to_string(m.extents.x()) + "," + std::to_string(m.extents.y()) + " " + std::to_string(m.extents.width()) + "x" + std::to_string(m.extents.height()) + "]";
      faults.push_back(what + ": not on the accessibility bus at " + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" + std::to_string(r.height()) + there);
      continue;
    }
    if (n->name.empty())
      faults.push_back(what + ": no name");
    else if (n->name.find(text) == std::string::npos && n->description.find(text) == std::string::npos)
      faults.push_back(what + ": read as \"" + n->name + "\" / \"" + n->description + "\"");
  }
  for (auto* bar : window->findChildren<QTabBar*>()) {
    if (!bar->isVisible()) continue;
    for (int i = 0; i < bar->count(); ++i) {
      std::string title = bar->tabText(i).remove(QLatin1Char('&')).toStdString();
      bool found = false;
      for (const auto& n : tree) found = found || (n.role == "page tab" && n.name == title);
      if (!found) faults.push_back("tab \"" + title + "\": not read by its title");
    }
  }
  return faults;
}

// The node of `role` whose description is `description` (a label known by
// what it is, read by what it says), or nothing.
inline const AccessibleNode* described(const std::vector<AccessibleNode>& tree, const std::string& role,
                                       const std::string& description) {
  for (const auto& n : tree)
    if (n.role == role && n.description == description && n.showing) return &n;
  return nullptr;
}

}  // namespace zemo::test
