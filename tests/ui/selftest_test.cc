// `zemo --self-test` run as a reader would run the program: a real process
// on this private desktop, its report read back.
#include <signal.h>

#include <cstdio>
#include <fstream>

#include "tests/ui/bonjour_model.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

using Json = nlohmann::ordered_json;

// Runs the built program with --self-test in a child process and judges it from outside, by its
// exit status, its stderr and the JSON report it leaves at r.json in the test's own folder. Each
// test prepares a situation (no models, a model package, a bus without a keyring, a bad path),
// calls self_test() and then reads the result with report(). kLabels is the shared yardstick: a
// full run lists all of it, and a run that breaks off at a step lists only the labels ahead of
// that step.
class SelfTest : public ::testing::Test {
 protected:
  zemo::test::ProcessResult self_test(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The report path has to follow --self-test directly, so callers pass it as the first of args
    // and put options such as --model-root after it.
    std::vector<std::string> argv = {(zemo::test::bin_dir() / "zemo").string(), "--self-test"};
    argv.insert(argv.end(), args.begin(), args.end());
    zemo::test::RunOptions o;
    o.env = std::move(env);
    // Set after the caller's env is moved in, so these two win over any values given there. The
    // check that no preferences.json appears under home/config depends on it.
    o.env["HOME"] = (tmp / "home").string();
    o.env["XDG_CONFIG_HOME"] = (tmp / "home" / "config").string();
    o.timeout_seconds = 120;
    return zemo::test::run(argv, o);
  }
  // ordered_json keeps the keys in the order of the file, which the key-order check needs; plain
  // nlohmann::json would sort them by name. Text that is not JSON makes parse() throw, and the
  // test fails there.
  Json report() { return Json::parse(zemo::test::read_file(tmp / "r.json")); }
  // A snapshot of the self-test folders in the system's temporary directory. Tests compare one
  // taken before the run with one taken after it, so folders that were already there do not count
  // as leftovers. rfind(prefix, 0) == 0 matches at the start of the name only.
  static std::vector<std::string> self_test_dirs() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      if (e.path().filename().string().rfind("zemo-self-test-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  TempDir tmp;
};

// Order matters as much as wording, because tests cut this list by position: begin() + 4 is what
// remains when the fifth step, key storage, fails, and end() - 1 is everything before inference.
// Adding or moving a label means checking those two cuts again.
const std::vector<std::string> kLabels = {
    "Qt runtime and UI dependencies",
    "Main UI, beginner defaults, inline missing-model flow",
    "Translation, dictionary, slang, AI and pinyin views",
    "Settings tabs: reading, language, dictionary, about",
    "Frozen pinyin, Traditional conversion and Secret Service key storage",
    "XInput2 selection watcher install/remove",
    "X11 PRIMARY selection reader",
    "Single-instance lock (flock)",
    "X11 global hotkey register/unregister",
    "Frozen subprocess inference and clean shutdown",
};

TEST_F(SelfTest, WithoutModelsOrPicturesTranslatesEnglishToEnglish) {
  auto before = self_test_dirs();
  auto r = self_test({(tmp / "r.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = report();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The exact list also rules out an "error" or a "screenshots" key in a run that passed and was
  // asked for no pictures.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "checks", "translation"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["checks"].get<std::vector<std::string>>(), kLabels);
  EXPECT_EQ(j["translation"], (Json{{"translation", "Hello, how are you?"}, {"source", "en"}, {"target", "en"}}));
  // Two-space indentation, characters as they are.
  std::string text = zemo::test::read_file(tmp / "r.json");
  // Compared as raw text, since parsing would hide the indentation. The result 0 means the report
  // begins with this prefix.
  EXPECT_EQ(text.rfind("{\n  \"ok\": true,\n  \"checks\": [\n    \"Qt runtime", 0), 0u) << text;
  EXPECT_EQ(self_test_dirs(), before);  // every temporary directory removed
  // The reader's preferences are neither read nor written.
  EXPECT_FALSE(std::filesystem::exists(tmp / "home" / "config" / "zemo" / "preferences.json"));
}

TEST_F(SelfTest, AModelThatSaysSomethingElseFailsTheInferenceStep) {
  zemo::test::make_package(tmp / "store", "en", "fr");
  // The package gives the inference step a real model to run, but its French sentence is not the
  // one the self-test accepts.
  auto r = self_test({(tmp / "r.json").string(), "--model-root", (tmp / "store").string()});
  EXPECT_EQ(r.status, 1);
  Json j = report();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "Unexpected translation: Il sera comment vous êtes ?");
  // A failed run still writes its report, with the nine labels that came before inference; the
  // failing step's own label is absent.
  EXPECT_EQ(j["checks"].get<std::vector<std::string>>(),
            std::vector<std::string>(kLabels.begin(), kLabels.end() - 1));
  EXPECT_FALSE(j.contains("translation"));
  EXPECT_FALSE(j.contains("screenshots"));
}

TEST_F(SelfTest, ARealPackageAndPicturesPass) {
  write_bonjour_package(tmp / "store");
  auto shots = tmp / "shots";
  auto r = self_test({(tmp / "r.json").string(), "--model-root", (tmp / "store").string(), "--screenshots",
                      shots.string()});
  // The streamed report is read only when the assertion fails, and then shows in which step the
  // program stopped.
  ASSERT_EQ(r.status, 0) << r.err << zemo::test::read_file(tmp / "r.json");
  Json j = report();
  EXPECT_EQ(j["translation"]["translation"], "Bonjour");
  EXPECT_EQ(j["translation"]["target"], "fr");
  // The first entry is no picture but the path of the icon in use; the entries after it are file
  // names relative to the --screenshots folder.
  std::vector<std::string> want = {"icon=" + (zemo::test::bin_dir().parent_path() / "brand" / "zemo-teacher-256.png").string(),
                                   "windows-1-sentence.png", "windows-2-term.png", "windows-3-pinyin.png",
                                   "windows-4-download.png", "windows-6-settings.png"};
  EXPECT_EQ(j["screenshots"].get<std::vector<std::string>>(), want);
  // Kept under build/ for a reader to open.
  auto keep = zemo::test::bin_dir().parent_path() / "screenshots" / "self-test";
  std::filesystem::create_directories(keep);
  // Starts at 1 to pass over the icon= entry, which names no file in shots.
  for (std::size_t i = 1; i < want.size(); ++i) {
    std::string png = zemo::test::read_file(shots / want[i]);
    // The eight bytes that open every PNG file, so an empty or wrongly encoded picture is caught
    // without decoding it.
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << want[i];
    std::filesystem::copy_file(shots / want[i], keep / want[i], std::filesystem::copy_options::overwrite_existing);
  }
}

TEST_F(SelfTest, ADesktopWithoutAKeyringStopsAtTheKeyStep) {
  // A session bus of its own on which no Secret Service runs or can be started.
  std::filesystem::create_directories(tmp / "services");
  // The one service directory is the empty folder just made, so the bus finds nothing it could
  // start as a keyring. The policy lets every client own names and send messages, so the failure
  // comes from the absent service and not from a refusal.
  zemo::test::write_file(tmp / "bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                           "<busconfig><type>session</type><listen>unix:tmpdir=" + tmp.path().string() +
                                           "</listen><servicedir>" + (tmp / "services").string() +
                                           "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // --fork lets the launching command return while the daemon goes on in the background. The
  // daemon therefore has to print its own pid, or there would be nothing to send the signal to
  // later.
  std::string cmd = "dbus-daemon --config-file=" + (tmp / "bus.conf").string() + " --fork --print-address=1 --print-pid=1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char address[512] = {0};
  long pid = 0;
  // The address comes first and the pid second, separated by white space. 511 characters leave
  // room for the terminating zero in the 512-byte buffer, and a result of 2 means both were read.
  ASSERT_EQ(std::fscanf(p, "%511s %ld", address, &pid), 2);
  ::pclose(p);
  // Only the child gets the bare bus; this process keeps its own. The daemon is stopped right
  // after the run and ahead of the checks, because report() can throw and would leave it running.
  auto r = self_test({(tmp / "r.json").string()}, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  EXPECT_EQ(r.status, 1) << r.err;
  Json j = report();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["checks"].get<std::vector<std::string>>(), std::vector<std::string>(kLabels.begin(), kLabels.begin() + 4));
  EXPECT_EQ(j["error"], "Secret Service key storage failed");
}

TEST_F(SelfTest, BadPlacesForTheReportAndThePictures) {
  // The folders above the report do not exist and must not be created for it. With no place for a
  // report, the reason can only reach the reader through stderr.
  auto r = self_test({(tmp / "no" / "such" / "dir" / "r.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zemo: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp / "no"));
  zemo::test::write_file(tmp / "afile", "x");
  r = self_test({(tmp / "r.json").string(), "--screenshots", (tmp / "afile").string()});
  EXPECT_EQ(r.status, 1);
  Json j = report();
  EXPECT_EQ(j["ok"], false);
  // The pictures come after the ten steps, so all labels are present although the run as a whole
  // fails.
  EXPECT_EQ(j["checks"].size(), kLabels.size());
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  // Nothing whose name starts with .self-test- may stay beside the report, even after a failed
  // run.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_NE(e.path().filename().string().rfind(".self-test-", 0), 0u);
}

}  // namespace
}  // namespace zemo::desktop::test
