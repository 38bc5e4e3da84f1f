// The key store against a real Secret Service (gnome-keyring on the private
// desktop's session bus), and against a session bus that has none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/platform/keystore.h"
#include "helpers.h"
#include "support.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::sh;

bool secrets_on_bus() {
  return sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
            "string:org.freedesktop.secrets 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

// gnome-keyring's Secret Service in a home of its own, unlocked by a password.
std::unique_ptr<Background> start_keyring(const std::filesystem::path& home) {
  setenv("HOME", home.c_str(), 1);
  auto k = std::make_unique<Background>(std::vector<std::string>{
      "/bin/sh", "-c", "printf zemo-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
  EXPECT_TRUE(test::wait_until(secrets_on_bus, 20s));
  return k;
}

std::string in_fresh_process(const std::string& args) { return sh(test::self_exe() + " --test-keystore " + args); }

TEST(KeyStoreSecretService, KeysAreKeptTrimmedOutOfFilesAndSurviveRestarts) {
  test::TempDir home;
  auto keyring = start_keyring(home.path());
  KeyStore store(home / "data" / "keys.json");
  store.save("oxford", "  oxf-4471-SECRET \n");
  store.save("context", "ctx-9923-SECRET");
  EXPECT_EQ(KeyStore(home / "data" / "keys.json").read("oxford"), "oxf-4471-SECRET");
  EXPECT_EQ(store.read("context"), "ctx-9923-SECRET");
  EXPECT_EQ(store.read("missing"), "");
  // It is the Secret Service's item, found by its attributes.
  EXPECT_EQ(sh("secret-tool lookup app zemo name oxford"), "oxf-4471-SECRET");
  // No file of ours, and the keyring's own files hold no key in the clear.
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
  int status = 0;
  std::string found = sh("grep -r -l -e oxf-4471 -e ctx-9923 " + home.path().string(), &status);
  EXPECT_EQ(found, "");
  EXPECT_NE(status, 0);
  // A new process, and then a restarted keyring, still have the keys.
  EXPECT_EQ(in_fresh_process("read oxford"), "[oxf-4471-SECRET]");
  keyring->stop();
  ASSERT_TRUE(test::wait_until([] { return !secrets_on_bus(); }));
  keyring = start_keyring(home.path());
  EXPECT_EQ(in_fresh_process("read oxford"), "[oxf-4471-SECRET]");
  EXPECT_EQ(in_fresh_process("read context"), "[ctx-9923-SECRET]");
  // An empty key removes the entry and leaves the other one.
  store.save("oxford", "   ");
  EXPECT_EQ(store.read("oxford"), "");
  sh("secret-tool lookup app zemo name oxford", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(store.read("context"), "ctx-9923-SECRET");
  store.save("context", "");
}

TEST(KeyStoreSecretService, NoSecretServiceRefusesToSaveAndWritesNothing) {
  test::TempDir dir;
  // A session bus that offers no Secret Service (nothing to start on demand).
  test::write_file(dir / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  std::string prefix = "HOME=" + (dir / "home").string() + " dbus-run-session --config-file=" + (dir / "bus.conf").string() +
                       " -- " + test::self_exe() + " --test-keystore ";
  std::string saved = sh(prefix + "save oxford oxf-1-SECRET 2>/dev/null");
  EXPECT_EQ(saved.rfind("error: 没有可用的系统密钥环（Secret Service），密钥未保存", 0), 0u) << saved;
  EXPECT_EQ(sh(prefix + "read oxford 2>/dev/null"), "[]");
  // Without any session bus at all, the same.
  saved = sh("env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME=" + (dir / "home").string() + " " + test::self_exe() +
             " --test-keystore save oxford oxf-1-SECRET 2>/dev/null");
  EXPECT_EQ(saved.rfind("error: 没有可用的系统密钥环", 0), 0u) << saved;
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));
  int status = 0;
  sh("grep -r -l oxf-1-SECRET " + dir.path().string(), &status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace zemo::desktop
