/*
 * Checks how recognised text is turned into readable text, and how recognition is set up. Lines
 * are joined into paragraphs by join_lines; join_layout does this for a nested layout of blocks,
 * paragraphs and lines, and also repairs look-alike letters. When the recogniser has run columns
 * together, arrange_columns first rebuilds that layout from word positions, so its tests pass the
 * result on to join_layout and compare the final text. The remaining tests cover choosing
 * languages from those installed, finding their data folder, and cutting a grey picture out of
 * BGRA pixels.
 */
#include "desktop/core/ocr_text.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace zemo::desktop {
namespace {

TEST(OcrText, JoinsTheLinesOfAParagraphAsTheyAreRead) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  // At a line end, a hyphen between letters disappears if the next line starts in lower case and
  // stays, without a space, before a capital. After a digit, or with nothing before it, it is left
  // as it is and the lines are joined by a space. A soft hyphen goes in either case.
  const Case cases[] = {
      {{"The book is", "on the table."}, "The book is on the table."},
      // A word split at the line end is whole again; a compound keeps its hyphen.
      {{"the recog-", "nition of text"}, "the recognition of text"},
      {{"a Franco-", "German treaty"}, "a Franco-German treaty"},
      {{"number 42-", "7 stays"}, "number 42- 7 stays"},
      {{"Trennung des Wor-", "tes"}, "Trennung des Wortes"},
      {{"раз-", "деление"}, "разделение"},
      {{"soft\u00AD", "hyphen"}, "softhyphen"},
      {{"soft\u00AD", "Hyphen"}, "softHyphen"},
      // Nothing between CJK characters, across lines and inside them.
      {{"我们在屏幕上", "看到的文字"}, "我们在屏幕上看到的文字"},
      {{"我 们 在", "屏 幕 上"}, "我们在屏幕上"},
      {{"日本語の", "文章です。"}, "日本語の文章です。"},
      {{"中文，", "English"}, "中文，English"},
      {{"使用", "Python 语言"}, "使用 Python 语言"},
      // Korean is written with spaces.
      {{"한국어", "문장"}, "한국어 문장"},
      // White space is tidied; empty lines vanish.
      {{"  spaced   out  ", "", "\t words "}, "spaced out words"},
      {{}, ""},
      {{"-", "x"}, "- x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_lines(c.lines), c.want) << c.lines.size();
}

TEST(OcrText, LookalikesOfTheOtherScriptBecomeTheTextsOwn) {
  struct Case {
    std::string in, want;
  };
  // The escapes mark the odd letters, which look the same in print: U+0430 is Cyrillic in a Latin
  // sentence, U+0069 is Latin in a Cyrillic one. The script that dominates the text decides the
  // direction.
  const Case cases[] = {
      {"Le comité est prêt \u0430 Noël.", "Le comité est prêt a Noël."},
      {"Ком\u0069тет утвердил новый бюджет.", "Комітет утвердил новый бюджет."},
      {"Nothing to change here.", "Nothing to change here."},
      {"Привет, мир.", "Привет, мир."},
      // Both scripts in earnest: left alone.
      {"Word Слово word слово", "Word Слово word слово"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unify_lookalikes(c.in), c.want) << c.in;
  // The repair also happens inside join_layout, both within a word and for a letter standing alone
  // at the start of a line.
  EXPECT_EQ(join_layout({{{{"Le document est pr\u0435t", "\u0430 partir de demain."}}}}),
            "Le document est pret a partir de demain.");
}

TEST(OcrText, KeepsParagraphsAndColumnsApart) {
  OcrLayout layout = {
      {{{"Left column first", "paragraph."}, {"Second paragraph."}}},
      {{{"Right column."}}},
      {{{""}, {}}},  // an empty block leaves no gap
      {{{"中文 段落"}}},
  };
  // One newline separates paragraphs of a block, and a blank line separates blocks.
  EXPECT_EQ(join_layout(layout),
            "Left column first paragraph.\nSecond paragraph.\n\nRight column.\n\n中文段落");
  EXPECT_EQ(join_layout({}), "");
}

// A line at height `top` (16 px high) of words given as (text, left).
OcrLine line_at(int top, std::vector<std::pair<std::string, int>> words, bool paragraph_start = false) {
  OcrLine l;
  l.top = top;
  l.bottom = top + 16;
  l.paragraph_start = paragraph_start;
  // Width is 10 px per byte, not per character: 博物馆九点 is 15 bytes and ends at 150, so 开门 at 190
  // leaves a gap of 40 px, which is 2.5 times the 16 px line height.
  for (auto& [t, left] : words) l.words.push_back({t, left, left + 10 * static_cast<int>(t.size())});
  return l;
}

TEST(OcrText, ColumnsTheRecogniserRanTogetherAreSeparated) {
  struct Case {
    const char* what;
    OcrLines lines;
    std::string want;
  };
  // Vertical gaps decide paragraphs: lines at 30 and 50 are 4 px apart, while the one at 90 starts
  // 24 px below the bottom of its predecessor at 66, so a3 and b3 begin new paragraphs in their
  // columns.
  const Case cases[] = {
      {"two columns",
       {line_at(0, {{"left", 0}, {"one", 50}, {"right", 300}, {"one", 360}}),
        line_at(20, {{"left", 0}, {"two.", 50}, {"right", 300}, {"two.", 360}})},
       "left one left two.\n\nright one right two."},
      {"a heading over two columns ends them; a gap makes a paragraph",
       {line_at(0, {{"A", 0}, {"heading", 20}, {"across", 110}, {"the", 180}, {"page", 220}}),
        line_at(30, {{"a1", 0}, {"b1", 300}}), line_at(50, {{"a2", 0}, {"b2", 300}}),
        line_at(90, {{"a3", 0}, {"b3", 300}})},
       "A heading across the page\n\na1 a2\na3\n\nb1 b2\nb3"},
      {"one wide gap on one line of many is not a gutter",
       {line_at(0, {{"Name", 0}, {"value", 300}}), line_at(20, {{"and", 0}, {"more", 40}, {"words", 90}}),
        line_at(40, {{"here", 0}}, true)},
       "Name value and more words\nhere"},
      {"a table row of one line is split into its cells", {line_at(0, {{"Price", 0}, {"12", 400}})}, "Price\n\n12"},
      {"but not at a gap of two and a half line heights", {line_at(0, {{"博物馆九点", 0}, {"开门", 190}})}, "博物馆九点开门"},
      {"ordinary word gaps", {line_at(0, {{"just", 0}, {"words", 60}})}, "just words"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_layout(arrange_columns({c.lines})), c.want) << c.what;
  EXPECT_EQ(join_layout(arrange_columns({{}, {line_at(0, {{"x", 0}})}})), "x");
}

TEST(OcrText, LanguagesFollowTheSourceChoice) {
  struct Case {
    std::string source;
    std::vector<std::string> installed;
    std::string languages;
    std::optional<std::string> missing;
    bool unsupported;
    std::string wider = "";
  };
  const std::vector<std::string> both = {"chi_sim", "eng", "fra"};
  // A named source needs its own data; if absent, missing holds the name to install and languages
  // stays empty. Automatic choice takes Chinese and English where installed, otherwise what there
  // is, and asks for eng when nothing is. A code with no counterpart sets unsupported instead of
  // missing.
  const Case cases[] = {
      {"auto", both, "chi_sim+eng", std::nullopt, false},
      // Other scripts installed join, two at most, in their order; Latin languages add nothing.
      {"auto", {"chi_sim", "deu", "eng", "kor", "jpn", "rus"}, "chi_sim+eng", std::nullopt, false,
       "chi_sim+eng+jpn+rus"},
      {"auto", {"eng", "kor"}, "eng", std::nullopt, false, "eng+kor"},
      {"ru", {"eng", "kor", "rus"}, "rus", std::nullopt, false, ""},
      {"auto", {"eng"}, "eng", std::nullopt, false},
      {"auto", {"chi_sim"}, "chi_sim", std::nullopt, false},
      {"auto", {"deu", "rus"}, "deu", std::nullopt, false},
      {"auto", {}, "", "eng", false},
      {"fr", both, "fra", std::nullopt, false},
      {"zh", both, "chi_sim", std::nullopt, false},
      {"de", both, "", "deu", false},
      {"zt", both, "", "chi_tra", false},
      {"pb", {"por"}, "por", std::nullopt, false},
      {"xx", both, "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto plan = plan_ocr_languages(c.source, c.installed);
    EXPECT_EQ(plan.languages, c.languages) << c.source;
    EXPECT_EQ(plan.missing, c.missing) << c.source;
    EXPECT_EQ(plan.unsupported, c.unsupported) << c.source;
    EXPECT_EQ(plan.wider, c.wider) << c.source;
  }
  EXPECT_EQ(tesseract_package("chi_sim"), "tesseract-ocr-chi-sim");
  EXPECT_EQ(tesseract_package("fra"), "tesseract-ocr-fra");
  EXPECT_EQ(tesseract_label("chi_sim"), "中文（简体）");
  EXPECT_EQ(tesseract_label("fra"), "法语");
}

TEST(OcrText, FindsTheFirstFolderWithLanguageData) {
  zemo::test::TempDir tmp;
  auto empty = tmp.path() / "empty", data = tmp.path() / "data", other = tmp.path() / "other";
  for (auto& d : {empty, data, other}) std::filesystem::create_directories(d);
  for (const char* f : {"eng.traineddata", "osd.traineddata", "chi_sim.traineddata", "notes.txt"})
    std::ofstream(data / f) << "x";
  std::filesystem::create_directories(data / "fake.traineddata");  // a folder is not data
  std::ofstream(other / "fra.traineddata") << "x";
  // The result is sorted by name and leaves out osd, the text file and the folder with a matching
  // name.
  EXPECT_EQ(installed_tesseract_languages(data), (std::vector<std::string>{"chi_sim", "eng"}));
  // The missing and the empty folder are passed over without an error, and data wins over other
  // because it comes first.
  EXPECT_EQ(pick_tessdata({tmp.path() / "missing", empty, data, other}), data);
  EXPECT_EQ(pick_tessdata({empty}), std::nullopt);
}

TEST(OcrText, GreyRegionIsClippedToThePicture) {
  // 3 × 2 pixels: white, black, pure red / green, blue, grey.
  std::vector<std::uint8_t> bgra = {255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0,
                                    0,   255, 0,   0, 255, 0, 0, 0, 128, 128, 128, 0};
  GrayImage all = gray_region(bgra.data(), 3, 2, 0, 0, 3, 2);
  ASSERT_EQ(all.width, 3);
  ASSERT_EQ(all.height, 2);
  // Pure red, green and blue give 76, 150 and 29, which add up to 255, the value of white.
  // Swapping the byte order would exchange 76 and 29. The fourth byte is 0 in these pixels and
  // does not darken them.
  EXPECT_EQ(all.pixels, (std::vector<std::uint8_t>{255, 0, 76, 150, 29, 128}));
  // Starting at (1, 1), the 10 × 10 request is cut to the 2 × 1 pixels that exist, blue and grey.
  GrayImage clipped = gray_region(bgra.data(), 3, 2, 1, 1, 10, 10);
  EXPECT_EQ(clipped.width, 2);
  EXPECT_EQ(clipped.pixels, (std::vector<std::uint8_t>{29, 128}));
  // A region starting outside the picture, or one of zero width, gives an empty image.
  EXPECT_EQ(gray_region(bgra.data(), 3, 2, 5, 5, 2, 2).width, 0);
  EXPECT_EQ(gray_region(bgra.data(), 3, 2, 0, 0, 0, 1).pixels.size(), 0u);
}

}  // namespace
}  // namespace zemo::desktop
