// A keyring that never answers never freezes the window: the key store is
// asked off the GUI thread, the key fields say "读取中…" until the answer
// (or its bound) comes, and saving reports its result when it arrives.
#include <QLineEdit>
#include <QProcess>
#include <QTabWidget>

#include <chrono>
#include <iostream>

#include "desktop/ui/settings.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

// The longest time the GUI thread went without running its event loop,
// measured by a fine timer while the object lives.
class Responsiveness {
 public:
  Responsiveness() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto now = std::chrono::steady_clock::now();
      longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    last_ = std::chrono::steady_clock::now();
    timer_.start();
  }
  double longest_ms() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

 private:
  QTimer timer_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

class HungKeyring : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A session bus of its own with nothing to start on demand, and on it a
    // Secret Service that swallows every call.
    zemo::test::write_file(tmp / "bus.conf",
                           "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                              q("--config-file=" + (tmp / "bus.conf").string())});
    ASSERT_TRUE(wait_until([&] { return bus.canReadLine(); }, 20000)) << "dbus-daemon did not start";
    address = QString::fromUtf8(bus.readLine()).trimmed().toStdString();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), q(address));
    service.setProcessEnvironment(env);
    service.setProcessChannelMode(QProcess::SeparateChannels);
    service.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(ZEMO_SOURCE_DIR "/tests/support/hung_secret_service.py")});
    ASSERT_TRUE(wait_until([&] { return swallowed().contains(QStringLiteral("ready")); }, 20000))
        << service.readAllStandardError().toStdString();
    // This process's key store now asks there (nothing in it has used the
    // session bus's library connection before this test).
    bus_env = std::make_unique<Env>("DBUS_SESSION_BUS_ADDRESS", address);
  }
  void TearDown() override {
    service.kill();
    service.waitForFinished(5000);
    ClientTest::TearDown();
    bus_env.reset();
    bus.kill();
    bus.waitForFinished(5000);
  }
  // "ready", then the member of every call the service swallowed.
  QStringList swallowed() {
    seen_ += QString::fromUtf8(service.readAllStandardOutput());
    return seen_.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  QProcess bus, service;
  std::string address;
  std::unique_ptr<Env> bus_env;
  QString seen_;
};

TEST_F(HungKeyring, TheWindowAnswersWhileTheKeyStoreHangs) {
  Responsiveness gui;
  start();
  app->open_settings("词典");
  auto* w = qobject_cast<SettingsWindow*>(app->settings_window.data());
  ASSERT_TRUE(w);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 10000));
  // The keys are being read: the fields wait, the rest of the tab works.
  EXPECT_TRUE(w->reading_keys());
  EXPECT_FALSE(w->api_key->isEnabled());
  EXPECT_EQ(s(w->api_key->placeholderText()), "读取中…");
  EXPECT_EQ(s(w->oxford_key->placeholderText()), "读取中…");
  ASSERT_TRUE(wait_until([&] { return swallowed().size() >= 2; }, 20000)) << "the key store never asked the service";
  QTest::keyClicks(w->api_model, QStringLiteral("model-a"));
  EXPECT_EQ(s(w->api_model->text()), "model-a");
  w->tabs->setCurrentIndex(0);
  w->tabs->setCurrentIndex(2);

  // A context look-up needs the key too: it waits on a worker, not here.
  DisplayState st;
  st.text = "rizz";
  st.translation = "魅力";
  st.source = "en";
  app->_render(st);
  click(app->extra_button("context"));
  EXPECT_EQ(status(), "正在查询…");

  // The read's bound passes: the fields open, saying the keys were not had.
  ASSERT_TRUE(wait_until([&] { return !w->reading_keys(); }, 20000));
  EXPECT_TRUE(w->api_key->isEnabled());
  EXPECT_EQ(s(w->api_key->text()), "");
  EXPECT_EQ(s(w->key_status->text()), "暂时读不到已保存的密钥；没有改动的密钥保存时保持原样。");
  ASSERT_TRUE(wait_until([&] { return status() == "查询未完成"; }, 20000)) << status();
  EXPECT_NE(output().find("系统密钥环没有给出已保存的 AI 接口密钥"), std::string::npos);

  // Saving a typed key waits for the service off the GUI thread ...
  QTest::keyClicks(w->api_key, QStringLiteral("sk-typed"));
  int asked = swallowed().size();
  click(w->save_button);
  EXPECT_EQ(s(w->key_status->text()), "保存中…");
  EXPECT_FALSE(w->save_button->isEnabled());
  ASSERT_TRUE(wait_until([&] { return static_cast<int>(swallowed().size()) > asked; }, 20000));
  EXPECT_TRUE(w->saving_keys());
  // ... and reports when the answer comes: here the keyring goes away.
  service.kill();
  ASSERT_TRUE(wait_until([&] { return !w->saving_keys(); }, 40000));
  EXPECT_EQ(s(w->key_status->text()), "保存失败，请重试。");
  EXPECT_TRUE(w->save_button->isEnabled());
  EXPECT_EQ(load_preferences()["api_model"], "model-a");  // the preferences were saved at once

  // Each key-store call waited up to 5 s; the GUI thread never came near.
  // Half that bound: a wait on the key store still fails it, while a loaded
  // machine under the sanitizers (a second seen here) does not.
  std::cout << "longest GUI block: " << gui.longest_ms() << " ms\n";
  EXPECT_LT(gui.longest_ms(), 2500.0);
}

}  // namespace
}  // namespace zemo::desktop::test
