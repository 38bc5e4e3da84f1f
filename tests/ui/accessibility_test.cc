// The windows as a screen reader gets them over AT-SPI: every label and
// button on screen is read by what it says, in each state of the window,
// and labels whose text changes are read by their new text.
#include <QMessageBox>
#include <QTabWidget>

#include "desktop/ui/settings.h"
#include "tests/support/accessibility.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

using zemo::test::accessibility_tree;
using zemo::test::described;
using zemo::test::unread_texts;

class Accessibility : public ClientTest {
 protected:
  std::vector<zemo::test::AccessibleNode> tree() {
    std::string error;
    auto nodes = accessibility_tree(&error);
    EXPECT_FALSE(nodes.empty()) << error;
    return nodes;
  }
  // The label that says what the download row is about, as read.
  std::string download_message() {
    auto nodes = tree();
    auto* n = described(nodes, "label", "下载信息");
    return n ? n->name : "(not on the accessibility bus)";
  }
  void expect_all_read(QWidget* window, const std::string& state) {
    for (const auto& fault : unread_texts(window, tree())) ADD_FAILURE() << state << ": " << fault;
  }
};

TEST_F(Accessibility, TheDownloadRowIsReadAsItsMessageAndItsFailure) {
  start([](AppOptions& o) {
    o.integrations.download = [](ZemoEngine&, std::string_view, std::string_view, const DownloadPairOptions&)
        -> PlanResult { throw std::runtime_error("无法连接下载服务器：连接被拒绝。"); };
  });
  expect_all_read(root, "at start");
  choose(app->source, "德语");
  choose(app->target, "法语");
  translate_text("Guten Morgen, wie geht es dir?");
  ASSERT_TRUE(app->download_row->isVisible()) << status();
  EXPECT_EQ(download_message(), "首次翻译德语 → 法语，需要下载语言包。下载一次，以后离线使用。");
  expect_all_read(root, "missing pair");

  click(app->download_button);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(status(), "下载未完成");
  // The same label, now read by the failure it shows.
  EXPECT_EQ(download_message(), "无法连接下载服务器：连接被拒绝。");
  expect_all_read(root, "failed download");
}

TEST_F(Accessibility, ResultsAndReadingAidsAreReadAsShown) {
  start();
  DisplayState st;
  st.text = "rizz";
  st.translation = "魅力";
  st.source = "en";
  st.target = "zh";
  app->_render(st);
  ASSERT_FALSE(shown_extras().empty());
  app->status->setText(QStringLiteral("英语 → 中文（简体） · 本机离线翻译"));
  expect_all_read(root, "English term");
  st.text = "银行";
  st.translation.reset();
  st.reading = make("银行");
  st.source = "zh";
  app->_render(st);
  ASSERT_TRUE(app->extra_button("chinese")->isVisible());
  expect_all_read(root, "Chinese reading");
}

TEST_F(Accessibility, EveryTabOfTheSettingsIsReadAsShown) {
  start();
  app->open_settings("阅读");
  auto* w = qobject_cast<SettingsWindow*>(app->settings_window.data());
  ASSERT_TRUE(w);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 5000));
  for (int i = 0; i < w->tabs->count(); ++i) {
    w->tabs->setCurrentIndex(i);
    if (w->current_tab() == "词典") ASSERT_TRUE(wait_until([&] { return !w->reading_keys(); }));
    expect_all_read(w, w->current_tab());
  }
  // A status hint that changes is read by its new text.
  w->tabs->setCurrentIndex(0);
  click(w->autostart);
  ASSERT_EQ(s(w->autostart_status->text()), "只有安装后的 zemo 可以设置开机启动。");
  auto nodes = tree();
  bool read = false;
  for (const auto& n : nodes) read = read || (n.role == "label" && n.name == "只有安装后的 zemo 可以设置开机启动。");
  EXPECT_TRUE(read);
}

TEST_F(Accessibility, TheErrorBoxIsReadAsItsMessage) {
  start();
  errors_timer_->stop();  // this test answers the box itself
  std::vector<std::string> faults;
  bool box_read = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !QTest::qWaitForWindowExposed(box, 5000)) {
      faults.push_back("no error box");
      if (box) box->accept();
      return;
    }
    auto nodes = tree();
    faults = unread_texts(box, nodes);
    for (const auto& n : nodes) box_read = box_read || (n.role == "label" && n.name == "模型文件已损坏，请重新下载。");
    box->accept();
  });
  app->_error("模型文件已损坏，请重新下载。");
  EXPECT_TRUE(box_read);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace zemo::desktop::test
