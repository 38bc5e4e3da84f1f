// The settings window: its tabs, and controls that really change the
// preference file, the running client, start at sign-in and the key store.
#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>

#include "desktop/platform/autostart.h"
#include "desktop/ui/settings.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

class Settings : public ClientTest {
 protected:
  SettingsWindow* open(const std::string& tab = "阅读") {
    app->open_settings(tab);
    auto* w = qobject_cast<SettingsWindow*>(app->settings_window.data());
    EXPECT_TRUE(w);
    if (w) EXPECT_TRUE(QTest::qWaitForWindowExposed(w, 5000));
    return w;
  }
  void pick(QComboBox* c, const std::string& text) {
    int i = c->findText(q(text));
    ASSERT_GE(i, 0) << text;
    c->setCurrentIndex(i);
    emit c->activated(i);
  }
};

TEST_F(Settings, TabsOpenInOrderAndTheWindowIsKept) {
  start();
  auto* w = open("词典");
  ASSERT_TRUE(w);
  EXPECT_EQ(s(w->windowTitle()), "zemo 设置");
  ASSERT_EQ(w->tabs->count(), 4);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back(s(w->tabs->tabText(i)));
  EXPECT_EQ(names, (std::vector<std::string>{"阅读", "语言", "词典", "关于"}));
  EXPECT_EQ(w->current_tab(), "词典");
  w->show_tab("没有这一页");  // unknown: the current tab stays, the window comes forward
  EXPECT_EQ(w->current_tab(), "词典");
  EXPECT_TRUE(w->isVisible());
  w->close();
  EXPECT_FALSE(w->isVisible());
  app->open_settings("关于");
  EXPECT_EQ(app->settings_window.data(), w);  // the same window, shown again
  EXPECT_EQ(w->current_tab(), "关于");
  EXPECT_TRUE(w->isVisible());
  // The main window's button and the tray open it on the reading tab.
  click(app->settings_button);
  EXPECT_EQ(w->current_tab(), "阅读");
  EXPECT_EQ(w->voice->currentText(), QStringLiteral("美式"));
  EXPECT_EQ(w->hotkey->currentText(), QStringLiteral("Ctrl + Alt + T"));
}

TEST_F(Settings, ReadingTabChangesThePreferencesAndTheHotkey) {
  start();
  auto* w = open();
  rec.hotkey_error_for = "alt_grave";
  pick(w->hotkey, "Alt + `");
  EXPECT_EQ(s(w->hotkey_status->text()), "快捷键 Alt + ` 已被其他程序占用，请在设置里换一个。");
  EXPECT_EQ(load_preferences()["hotkey"], "ctrl_alt_t");
  EXPECT_EQ(rec.hotkey_choice, "ctrl_alt_t");
  rec.hotkey_error_for.reset();
  pick(w->hotkey, "Alt + `");
  EXPECT_EQ(s(w->hotkey_status->text()), "已改为 Alt + `。");
  EXPECT_EQ(load_preferences()["hotkey"], "alt_grave");

  click(w->copy_fallback);
  EXPECT_EQ(load_preferences()["copy_fallback"], false);
  click(w->auto_speak);
  EXPECT_EQ(load_preferences()["auto_speak"], true);
  EXPECT_TRUE(app->auto_speak->isChecked());  // the main window's box follows
  pick(w->voice, "英式");
  EXPECT_EQ(load_preferences()["voice"], "en-GB");
  w->tabs->setCurrentIndex(1);
  pick(w->chinese_action, "翻译成当前目标");
  EXPECT_EQ(load_preferences()["chinese_action"], "translate");

  // Start at sign-in from inside the build tree is a development run.
  click(w->autostart);
  EXPECT_EQ(s(w->autostart_status->text()), "只有安装后的 zemo 可以设置开机启动。");
  EXPECT_FALSE(autostart::enabled());
}

TEST_F(Settings, AutomaticSelectionSwitchReportsAndFollowsTheTray) {
  with_watcher = true;
  start();
  auto* w = open();
  click(w->auto_selection);  // the watcher cannot start here
  EXPECT_EQ(s(w->auto_status->text()), "无法开启划词自动翻译，请改用快捷键。");
  EXPECT_EQ(app->preferences["auto_selection"], false);
  rec.watcher_can_start = true;
  w->auto_selection->setChecked(false);
  click(w->auto_selection);
  EXPECT_EQ(s(w->auto_status->text()), "已保存。");
  EXPECT_EQ(load_preferences()["auto_selection"], true);
  EXPECT_TRUE(rec.watcher_running);
  // Switched off from the tray while the window is open: the box follows.
  app->toggle_auto_selection();
  EXPECT_FALSE(w->auto_selection->isChecked());
  EXPECT_FALSE(rec.watcher_running);
  EXPECT_EQ(load_preferences()["auto_selection"], false);
}

TEST_F(Settings, DictionaryTabSavesTogetherThroughTheKeyStore) {
  start();
  auto* w = open("词典");
  ASSERT_TRUE(wait_until([&] { return !w->reading_keys(); }));
  EXPECT_EQ(w->api_base->text(), QStringLiteral("https://api.openai.com/v1"));
  w->oxford_enabled->setChecked(true);
  w->oxford_id->setText(QStringLiteral("  my-app  "));
  w->oxford_key->setText(QStringLiteral(" ox-key-1 "));
  w->api_base->setText(QStringLiteral("   "));
  w->api_model->setText(QStringLiteral(" 模型甲 "));
  w->api_key->setText(QStringLiteral("sk-secret-2"));
  EXPECT_EQ(w->api_key->displayText(), QString(11, QChar(0x2022)));  // shown as "•"
  // Nothing is stored before the button.
  EXPECT_EQ(app->keys->read("oxford"), "");
  EXPECT_EQ(load_preferences()["oxford_enabled"], false);
  click(w->save_button);
  EXPECT_EQ(s(w->key_status->text()), "保存中…");
  ASSERT_TRUE(wait_until([&] { return !w->saving_keys(); }));
  EXPECT_EQ(s(w->key_status->text()), "已保存。");
  auto p = load_preferences();
  EXPECT_EQ(p["oxford_enabled"], true);
  EXPECT_EQ(p["oxford_id"], "my-app");
  EXPECT_EQ(p["api_base"], "https://api.openai.com/v1");  // empty: the default
  EXPECT_EQ(p["api_model"], "模型甲");
  EXPECT_EQ(KeyStore(tmp / "keys.json").read("oxford"), "ox-key-1");
  EXPECT_EQ(KeyStore(tmp / "keys.json").read("context"), "sk-secret-2");
  // No key in any file of the data directory or next to the store path.
  for (auto dir : {tmp / "config", tmp.path()})
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) EXPECT_EQ(zemo::test::read_file(e.path()).find("sk-secret-2"), std::string::npos);

  // Emptying the API key removes it: the next context look-up opens this tab.
  w->api_key->clear();
  click(w->save_button);
  ASSERT_TRUE(wait_until([&] { return !w->saving_keys(); }));
  EXPECT_EQ(app->keys->read("context"), "");
  DisplayState st;
  st.text = "rizz";
  st.translation = "魅力";
  st.source = "en";
  app->_render(st);
  w->tabs->setCurrentIndex(0);
  app->_lookup("context");
  EXPECT_TRUE(wait_until([&] { return w->current_tab() == "词典"; }));

  // A key with line breaks or of 100,000 characters is stored or refused cleanly.
  w->api_key->setText(QString(100000, QLatin1Char('k')));
  click(w->save_button);
  ASSERT_TRUE(wait_until([&] { return !w->saving_keys(); }));
  std::string status = s(w->key_status->text());
  EXPECT_TRUE(status == "已保存。" || status == "保存失败，请重试。") << status;
  if (status == "已保存。") EXPECT_EQ(app->keys->read("context"), std::string(100000, 'k'));
}

TEST_F(Settings, AboutTabNamesTheVersionAndOpensTheSite) {
  start();
  auto* w = open("关于");
  bool version = false;
  for (auto* l : w->findChildren<QLabel*>())
    if (s(l->text()).find("你的随身阅读老师 · 版本 0.6.0 · Linux") != std::string::npos) version = true;
  EXPECT_TRUE(version);
  for (auto* l : w->findChildren<LinkLabel*>())
    if (l->text() == QStringLiteral("访问 zemo 官网 ↗")) QTest::mouseClick(l, Qt::LeftButton);
  ASSERT_EQ(rec.opened.size(), 1u);
  EXPECT_EQ(rec.opened[0], PRODUCT_URL);
}

}  // namespace
}  // namespace zemo::desktop::test
