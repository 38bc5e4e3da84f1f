// Read-aloud through the real synthesizer on a private desktop with a sound
// server whose null sink is recorded, so the audio itself is measured.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "desktop/platform/speech.h"
#include "helpers.h"
#include "support.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::sh;

constexpr const char* kLong =
    "This sentence is long enough to keep the synthesizer busy for several seconds, so that the test can stop it "
    "while it is still speaking, well before it would have finished on its own at any normal speaking rate.";

// Records everything played into the null sink until destroyed.
class Recording {
 public:
  explicit Recording(const std::filesystem::path& file) : file_(file) {
    rec_ = std::make_unique<Background>(
        std::vector<std::string>{"parec", "-d", "null.monitor", "--file-format=wav", file.string()});
    // Recording has begun once silence is arriving.
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 8000; }));
  }
  // Seconds of sound (silence at both ends cut off) and the peak amplitude.
  std::pair<double, double> finish() {
    rec_->stop();
    std::string f = file_.string();
    std::string trimmed = f + ".trimmed.wav";
    sh("sox " + f + " " + trimmed + " silence 1 0.02 1% reverse silence 1 0.02 1% reverse 2>/dev/null");
    std::string len = sh("sox --i -D " + trimmed + " 2>/dev/null");
    std::string peak = sh("sox " + f + " -n stat 2>&1 | awk '/Maximum amplitude/{print $3}'");
    return {len.empty() ? 0.0 : std::stod(len), peak.empty() ? 0.0 : std::stod(peak)};
  }
  // The peak amplitude from `seconds` into the recording on.
  double finish_peak_from(double seconds) {
    rec_->stop();
    std::string peak = sh("sox --ignore-length " + file_.string() + " -n trim " + std::to_string(seconds) +
                          " stat 2>&1 | awk '/Maximum amplitude/{print $3}'");
    return peak.empty() ? 1.0 : std::stod(peak);
  }

 private:
  std::filesystem::path file_;
  std::unique_ptr<Background> rec_;
};

bool process_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0; }

// The loudest sample recorded so far.
double peak_so_far(const std::filesystem::path& file) {
  std::string copy = file.string() + ".now.wav";
  std::string peak = sh("cp " + file.string() + " " + copy + " && sox --ignore-length " + copy +
                        " -n stat 2>&1 | awk '/Maximum amplitude/{print $3}'");
  return peak.empty() ? 0.0 : std::stod(peak);
}

// Seconds recorded so far (16-bit stereo at 44.1 kHz, parec's default).
double seconds_so_far(const std::filesystem::path& file) {
  return std::filesystem::exists(file) ? static_cast<double>(std::filesystem::file_size(file)) / (44100 * 4) : 0;
}

bool dispatcher_wanted() {
  // The suite runs once through speech-dispatcher (where it is installed)
  // and once with its address pointing nowhere, through espeak-ng itself.
  return std::getenv("SPEECHD_ADDRESS") == nullptr && std::filesystem::exists("/usr/bin/speech-dispatcher");
}

TEST(SpeechLinux, SpeaksRealAudioOfPlausibleLength) {
  test::TempDir dir;
  Recording rec(dir / "hello.wav");
  speech::speak("Hello, how are you today?", "en", true, std::string("en-US"));
  auto [seconds, peak] = rec.finish();
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 4.0);
  EXPECT_GT(peak, 0.1);
  EXPECT_EQ(speech::active_process_id(), std::nullopt);
}

TEST(SpeechLinux, QuotesLineBreaksAndChineseAreSpokenAsTheyStand) {
  test::TempDir dir;
  Recording rec(dir / "zh.wav");
  speech::speak("他说：\"你好\"\n'再见' $(echo no)", "zt");
  auto [seconds, peak] = rec.finish();
  EXPECT_GT(seconds, 0.5);
  EXPECT_GT(peak, 0.1);
}

TEST(SpeechLinux, StopEndsTheSpeakingChildOnce) {
  auto first = std::async(std::launch::async, [] { speech::speak(kLong); });
  ASSERT_TRUE(test::wait_until([] { return speech::active_process_id().has_value(); }));
  long pid = *speech::active_process_id();
  speech::stop();
  EXPECT_EQ(speech::active_process_id(), std::nullopt);
  // The speaking call returns without an error, well before the text's end.
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_NO_THROW(first.get());
  EXPECT_TRUE(process_gone(pid));
  speech::stop();  // nothing left to end
}

TEST(SpeechLinux, ToggleStopsAndReplaceSpeaksTheNewText) {
  auto first = std::async(std::launch::async, [] { speech::speak(kLong); });
  ASSERT_TRUE(test::wait_until([] { return speech::active_process_id().has_value(); }));
  long pid = *speech::active_process_id();
  // Blank text leaves the utterance alone.
  speech::speak("   \n");
  EXPECT_EQ(speech::active_process_id(), pid);
  // A second press stops it and starts nothing.
  speech::speak("Something else.");
  EXPECT_EQ(speech::active_process_id(), std::nullopt);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_NO_THROW(first.get());
  EXPECT_TRUE(test::wait_until([&] { return process_gone(pid); }));

  // Replacing: the first returns quietly, the second speaks to its end.
  auto again = std::async(std::launch::async, [] { speech::speak(kLong); });
  ASSERT_TRUE(test::wait_until([] { return speech::active_process_id().has_value(); }));
  long old_pid = *speech::active_process_id();
  test::TempDir dir;
  Recording rec(dir / "replace.wav");
  speech::speak("Short words.", "en", false);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_NO_THROW(again.get());
  EXPECT_TRUE(process_gone(old_pid));
  auto [seconds, peak] = rec.finish();
  EXPECT_GT(seconds, 0.3);
}

TEST(SpeechLinux, StoppedSpeechFallsSilent) {
  test::TempDir dir;
  auto before = dir / "before.wav";
  auto sounding = std::make_unique<Recording>(before);
  auto first = std::async(std::launch::async, [] { speech::speak(kLong); });
  // Stopped while it is audibly speaking...
  ASSERT_TRUE(test::wait_until([&] { return peak_so_far(before) > 0.1; }, 20s));
  speech::stop();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  sounding.reset();
  // ...it falls silent, in the daemon too where one speaks (whose sound
  // server may still play out what it had buffered, under a second).
  auto after = dir / "after.wav";
  Recording quiet(after);
  ASSERT_TRUE(test::wait_until([&] { return seconds_so_far(after) > 3.5; }, 20s));
  EXPECT_LT(quiet.finish_peak_from(1.5), 0.05);
}

TEST(SpeechLinux, DispatcherSpeaksWhereItsDaemonAnswers) {
  if (!dispatcher_wanted()) GTEST_SKIP() << "speech-dispatcher not installed, or espeak-ng asked for";
  speech::speak("Yes.");
  // The daemon was started for us on this desktop's runtime directory.
  std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  EXPECT_NE(sh("ps -eo args | grep '^/usr/bin/speech-dispatcher' | grep -F '" + runtime + "'"), "");
}

TEST(SpeechLinux, NoVoiceForTheLanguage) {
  try {
    speech::speak("Text", "qq");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "本机未安装此语言的语音，请安装 espeak-ng（或 speech-dispatcher 及其语音模块）后再试。");
  }
}

}  // namespace
}  // namespace zemo::desktop
