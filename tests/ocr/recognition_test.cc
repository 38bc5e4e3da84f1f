// Recognition in its child, with the system's language data, on text drawn
// at test time as a screen shows it.
#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/core/ocr_text.h"
#include "desktop/ocr/screen_reader.h"
#include "desktop/platform/screen_capture.h"
#include "render.h"
#include "support.h"

namespace zemo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Each test builds a reader of its own, so that no child process started by one test serves
// another.
ScreenReader system_reader() { return ScreenReader(tessdata_candidates(), tessdata_missing_message); }

// Turns the outcome of a call into text that can be compared. A call that returns normally gives a
// fixed marker, so a missing error fails the comparison like a wrong one. Other exception types
// pass through and fail the test themselves.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RecognitionError& e) {
    return e.what();
  }
  return "(no error)";
}

// A page full of text, the size of a whole 4K screen.
GrayImage full_screen_of_text() {
  QStringList lines;
  for (int i = 0; i < 110; ++i)
    lines << QString("Line %1 of a very long page of text that fills a whole 4K screen from one edge to the other, "
                     "with many words on every line so that reading it takes a while.")
                 .arg(i);
  test::RenderOptions o;
  o.pixel_size = 13;
  // render_lines adds the default margin of 12 on both sides, so the picture comes out at 3816 +
  // 24 = 3840 pixels wide. A width given here is not widened to the longest line.
  o.width = 3840 - 24;
  return test::render_lines(lines, o);
}

TEST(Recognition, ReadsTextAsTheScreenShowsIt) {
  auto reader = system_reader();
  ASSERT_TRUE(reader.tessdata()) << "no language data installed";
  struct Case {
    QStringList lines;
    test::RenderOptions options;
    std::string source;
    std::string want;
  };
  test::RenderOptions dark;
  dark.dark = true;
  dark.pixel_size = 15;
  test::RenderOptions cjk;
  cjk.family = "Noto Sans CJK SC";
  cjk.pixel_size = 20;
  // Copied from cjk after its size is set, so only the family differs.
  test::RenderOptions jp = cjk;
  jp.family = "Noto Sans CJK JP";
  // A zoomed page or a heading: 48 px letters in a tight rectangle.
  test::RenderOptions large_cjk = cjk;
  large_cjk.pixel_size = 48;
  large_cjk.margin = 16;
  // The wanted text also fixes how lines are joined: a space between English lines, nothing
  // between Chinese ones, and a hyphen at a line's end dropped, so "Verbin-" and "dung" become
  // "Verbindung".
  const Case cases[] = {
      {{"The book is on the table."}, {}, "auto", "The book is on the table."},
      {{"The quick brown fox jumps over", "the lazy dog near the river."}, dark, "en",
       "The quick brown fox jumps over the lazy dog near the river."},
      {{"Wir sprechen über die Verbin-", "dung zwischen beiden Städten."}, {}, "de",
       "Wir sprechen über die Verbindung zwischen beiden Städten."},
      {{"我们在屏幕上看到的文字", "可以直接翻译。"}, cjk, "auto", "我们在屏幕上看到的文字可以直接翻译。"},
      // Other scripts installed are read on automatic too (a second reading).
      {{"Комитет утвердил новый бюджет."}, {}, "auto", "Комитет утвердил новый бюджет."},
      {{"日本語の文章です。"}, jp, "auto", "日本語の文章です。"},
      {{"我喜欢读书。"}, large_cjk, "auto", "我喜欢读书。"},
  };
  auto installed = reader.installed();
  auto have = [&](const char* n) { return std::find(installed.begin(), installed.end(), n) != installed.end(); };
  for (const auto& c : cases) {
    // The language data of the first cases is always installed; these need theirs.
    if (c.source == "de" && !have("deu")) continue;
    // The source here is "auto" and names no language, so the start of the wanted text tells which
    // data the case needs.
    if (c.want.starts_with("Комитет") && !have("rus")) continue;
    if (c.want.starts_with("日本語") && !have("jpn")) continue;
    EXPECT_EQ(reader.read(test::render_lines(c.lines, c.options), c.source), c.want) << c.lines.join("|").toStdString();
  }
}

TEST(Recognition, ColumnsStayApart) {
  auto reader = system_reader();
  test::RenderOptions o;
  o.pixel_size = 16;
  GrayImage left = test::render_lines({"Prices rose sharply", "in the first quarter", "of the year."}, o);
  GrayImage right = test::render_lines({"Weather stays cold", "for another week", "in the north."}, o);
  // With a margin of 12 on each picture, at least 12 + 90 + 12 = 114 pixels of ground lie between
  // the two columns.
  std::string text = reader.read(test::side_by_side(left, right, 90), "en");
  // An empty line in the result parts the blocks. Lines read straight across both columns would
  // give no such gap, or mixed sentences on either side of it.
  auto gap = text.find("\n\n");
  ASSERT_NE(gap, std::string::npos) << text;
  std::string a = text.substr(0, gap), b = text.substr(gap + 2);
  // Which column comes first is left open; only their staying whole is checked.
  if (a.starts_with("Weather")) std::swap(a, b);
  EXPECT_EQ(a, "Prices rose sharply in the first quarter of the year.");
  EXPECT_EQ(b, "Weather stays cold for another week in the north.");
}

TEST(Recognition, TheChildIsStartedAheadAndKeptWarm) {
  auto reader = system_reader();
  // Making a reader starts no process; a pid of 0 stands for no child.
  EXPECT_EQ(reader.child_pid(), 0);
  reader.prepare("auto");
  long pid = reader.child_pid();
  ASSERT_NE(pid, 0);
  GrayImage line = test::render_lines({"Hello world"});
  EXPECT_EQ(reader.read(line, "auto"), "Hello world");
  EXPECT_EQ(reader.read(line, "en"), "Hello world");
  // The same pid after an automatic and an English reading shows that one process served both,
  // with no restart for the change of source.
  EXPECT_EQ(reader.child_pid(), pid);
}

TEST(Recognition, PicturesWithoutTextGiveNothing) {
  auto reader = system_reader();
  GrayImage one{1, 1, {0}};
  GrayImage thin{200, 1, std::vector<std::uint8_t>(200, 40)};
  // A photo-like picture: smooth shapes under fine grain.
  GrayImage photo{640, 400, {}};
  // A fixed seed gives the same grain on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(7);
  std::normal_distribution<double> grain(0, 12);
  for (int y = 0; y < photo.height; ++y)
    for (int x = 0; x < photo.width; ++x) {
      // The waves alone stay between 120 - 60 - 40 = 20 and 120 + 60 + 40 = 220. The grain has no
      // limit, hence the clamp below: converting a double outside the byte's range is undefined.
      double v = 120 + 60 * std::sin(x / 37.0) * std::cos(y / 23.0) + 40 * std::sin((x + y) / 91.0) + grain(rng);
      photo.pixels.push_back(static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)));
    }
  GrayImage blank{800, 600, std::vector<std::uint8_t>(800 * 600, 255)};
  for (const GrayImage* g : {&one, &thin, &photo, &blank}) EXPECT_EQ(reader.read(*g, "auto"), "") << g->width;
  // A picture with no pixels at all gives the empty text too, not an error.
  EXPECT_EQ(reader.read(GrayImage{}, "auto"), "");
}

TEST(Recognition, MissingLanguageDataNamesItsPackage) {
  auto system = system_reader();
  ASSERT_TRUE(system.tessdata());
  test::TempDir only_eng;
  // English alone is copied, so that French and Chinese are missing here even on a machine that
  // has them installed. The reader gets this one folder and no system folder to fall back on.
  std::filesystem::copy_file(*system.tessdata() / "eng.traineddata", only_eng.path() / "eng.traineddata");
  ScreenReader reader({only_eng.path()}, tessdata_missing_message);
  GrayImage line = test::render_lines({"Bonjour"});
  EXPECT_EQ(message_of([&] { reader.read(line, "fr"); }),
            "缺少法语的文字识别数据，请安装软件包 tesseract-ocr-fra（sudo apt install tesseract-ocr-fra）后再试。");
  EXPECT_EQ(message_of([&] { reader.read(line, "zh"); }),
            "缺少中文（简体）的文字识别数据，请安装软件包 tesseract-ocr-chi-sim（sudo apt install tesseract-ocr-chi-sim）后再试。");
  // Automatic reads with what there is.
  EXPECT_EQ(reader.read(line, "auto"), "Bonjour");
  // No data at all.
  test::TempDir none;
  ScreenReader bare({none.path()}, tessdata_missing_message);
  EXPECT_EQ(message_of([&] { bare.read(line, "auto"); }),
            "缺少英语的文字识别数据，请安装软件包 tesseract-ocr-eng（sudo apt install tesseract-ocr-eng）后再试。");
  // Data that is not data: the child says so and stays.
  test::TempDir broken;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader looks at it.
  std::ofstream(broken.path() / "eng.traineddata") << "not a model";
  ScreenReader bad({broken.path()}, tessdata_missing_message);
  EXPECT_EQ(message_of([&] { bad.read(line, "en"); }), "无法载入文字识别数据（eng）。");
}

TEST(Recognition, AWholeFourKScreenIsReadWithinTheBound) {
  auto reader = system_reader();
  GrayImage page = full_screen_of_text();
  auto t0 = Clock::now();
  // Stays empty when read throws, which skips the check of the content further down.
  std::string text;
  try {
    text = reader.read(page, "en");
  } catch (const RecognitionError& e) {
    // On a slow machine the bound may end it: then in words, and in time.
    EXPECT_EQ(std::string(e.what()), "文字识别超时，已停止。可以框选小一些的区域再试。");
  }
  // Holds for both outcomes, a finished reading and a timeout. The three seconds are slack on top
  // of the bound.
  EXPECT_LT(Clock::now() - t0, RECOGNITION_TIMEOUT + std::chrono::seconds(3));
  if (!text.empty()) {
    // The lines are numbered 0 to 109, so this one comes from the page's inside and not from its
    // first rows.
    EXPECT_NE(text.find("Line 42 of a very long page"), std::string::npos) << text.substr(0, 400);
  }
}

TEST(Recognition, AChildKilledMidwayOrTooSlowEndsInAMessage) {
  auto system = system_reader();
  // The client is used directly, without a reader, because the test passes its own options and
  // waiting time to recognize.
  RecognitionClient client(*system.tessdata());
  GrayImage page = full_screen_of_text();
  client.prepare("eng");
  long pid = client.child_pid();
  ASSERT_NE(pid, 0);
  // recognize blocks until there is an answer, so it runs on a second thread while this one kills
  // the child. The lambda borrows client and page; the future is declared after them, and its
  // destructor waits for the thread, so they outlive the call even when an assertion returns
  // early.
  auto pending = std::async(std::launch::async, [&] {
    return message_of([&] { client.recognize(page, "eng"); });
  });
  // Killed while it reads the page.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "文字识别进程意外退出，请重试。");
  // A fresh child is ready for the next picture.
  EXPECT_NE(client.child_pid(), pid);
  // Checked apart, since 0 would also differ from the old pid.
  EXPECT_NE(client.child_pid(), 0);
  GrayImage line = test::render_lines({"Still here"});
  auto layout = client.recognize(line, "eng");
  EXPECT_EQ(join_layout(layout), "Still here");

  // A bound shorter than the work: the wait ends at the bound.
  auto t0 = Clock::now();
  // Two bounds are in play: the deadline in the options is the child's, the last argument of
  // recognize is the client's own wait. At 60000 ms against 400 ms only the client's can end this
  // call, and the three seconds allowed below lie far under the child's.
  RecognizeOptions no_own_deadline;
  no_own_deadline.deadline_ms = 60000;  // the child would go on; the client does not wait
  EXPECT_EQ(message_of([&] { client.recognize(page, "eng", no_own_deadline, std::chrono::milliseconds(400)); }),
            "文字识别超时，已停止。可以框选小一些的区域再试。");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  // The next picture must get its own answer, not a late one for the page given up.
  EXPECT_EQ(join_layout(client.recognize(line, "eng")), "Still here");
}

TEST(Recognition, AClosedClientRefusesAtOnce) {
  auto system = system_reader();
  RecognitionClient client(*system.tessdata());
  // Started first, so that close has a running child to end and the pid of 0 afterwards says
  // something.
  client.prepare("eng");
  client.close();
  EXPECT_EQ(client.child_pid(), 0);
  // A closed client answers with a message of its own instead of starting another child.
  EXPECT_EQ(message_of([&] { client.recognize(test::render_lines({"x"}), "eng"); }), "应用已退出。");
}

}  // namespace
}  // namespace zemo::desktop
