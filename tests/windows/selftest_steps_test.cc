// The self-check's later steps on Windows, each on its own: Wine has no UI
// Automation client object, so `zemo --self-test` ends at its first step
// there, and these show that the rest of the packaged program does its part
// (the reading window's views, the pictures, the inference worker).
#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/core/reading.h"
#include "desktop/platform/keystore.h"
#include "desktop/ui/selftest.h"
#include "offline/client.h"
#include "tests/support/support.h"
#include "tests/ui/bonjour_model.h"

namespace zemo::desktop {
namespace {

namespace stdfs = std::filesystem;

TEST(SelfCheckSteps, WindowViewsAndSettingsTabs) {
  zemo::test::TempDir store;
  std::vector<std::string> labels = selftest::exercise_ui(store.path());
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0], "Main UI, beginner defaults, inline missing-model flow");
  EXPECT_EQ(labels[1], "Translation, dictionary, slang, AI and pinyin views");
}

TEST(SelfCheckSteps, PinyinAndKeyStore) {
  EXPECT_NE(make("銀行").pinyin().find("yín"), std::string::npos);
  zemo::test::TempDir dir;
  KeyStore keys(dir.path() / "keys.json");
  keys.save("probe", "value");
  EXPECT_EQ(keys.read("probe"), "value");
  EXPECT_EQ(zemo::test::read_file(keys.path()).find("value"), std::string::npos);
}

TEST(SelfCheckSteps, InferenceWorkerAnswersAndCloses) {
  zemo::test::TempDir store;
  zemo::desktop::test::write_bonjour_package(store.path());
  InferenceClient client(store.path().string());
  auto r = client.translate("Hello, how are you?", "en", "fr");
  client.close();
  EXPECT_NE(r.value("translation", std::string()).find("Bonjour"), std::string::npos) << r.dump();
}

TEST(SelfCheckSteps, PicturesOfTheWindows) {
  zemo::test::TempDir dir;
  std::vector<std::string> list = selftest::capture_screens(dir.path());
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].rfind("icon=", 0), 0u);
  EXPECT_TRUE(stdfs::exists(list[0].substr(5))) << list[0];
  for (std::size_t i = 1; i < list.size(); ++i) {
    QImage picture(QString::fromStdWString((dir.path() / list[i]).wstring()));
    EXPECT_FALSE(picture.isNull()) << list[i];
    EXPECT_GT(picture.width(), 200) << list[i];
  }
  // Kept for a person to look at.
  if (const char* keep = std::getenv("ZEMO_WINDOWS_SCREENSHOTS")) {
    stdfs::create_directories(keep);
    for (std::size_t i = 1; i < list.size(); ++i)
      stdfs::copy_file(dir.path() / list[i], stdfs::path(keep) / list[i], stdfs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace zemo::desktop

int main(int argc, char** argv) {
  // The inference worker is this program started again.
  if (int status = zemo::run_inference_child_if_requested(argc, argv); status >= 0) return status;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
