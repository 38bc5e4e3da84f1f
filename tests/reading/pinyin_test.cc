/*
 * Checks the pinyin conversion at three levels: whole words against a tab-separated word file,
 * single library calls for items, readings and tone numbers, and the command-line program run as a
 * separate process. The process test feeds one input through several option sets and compares the
 * output line by line, so it relies on each input line, even a blank or invalid one, giving
 * exactly one output line.
 */
#include "desktop/core/pinyin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/core/reading.h"
#include "tests/support/support.h"

using namespace zemo::desktop;
namespace zt = zemo::test;

namespace {

// A final newline adds no empty entry, but blank lines inside the text are kept, so indexes match
// the tool's input lines.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

// Words whose reading the independent dictionary and the converter's source
// agree on: a correct converter reads every one of them right.
TEST(Pinyin, CoreWordsMatchTheIndependentDictionary) {
  std::ifstream in(std::string(READING_TEST_DIR) + "/core_words.tsv");
  ASSERT_TRUE(in);
  std::string line;
  int rows = 0;
  std::vector<std::string> wrong;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    ++rows;
    std::string got = make(line.substr(0, tab)).pinyin();
    // Mismatches are collected instead of stopping at the first, so a failure reports how many
    // there are.
    if (got != line.substr(tab + 1)) wrong.push_back(line + " -> " + got);
  }
  EXPECT_GE(rows, 100);
  // The streamed message is evaluated only on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
}

TEST(Pinyin, ConvertGivesOneItemPerCharacterAndKeepsOtherText) {
  auto items = pinyin::convert("银行ATM 卡!");
  // The Latin run is one item and the space gives none: 银, 行, ATM, 卡 and ! make five.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].text, "银");
  EXPECT_EQ(items[1].readings, std::vector<std::string>{"háng"});
  EXPECT_EQ(items[2].text, "ATM");
  EXPECT_FALSE(items[2].has_pinyin());
  EXPECT_EQ(items[3].readings, std::vector<std::string>{"kǎ"});
  EXPECT_EQ(items[4].text, "!");

  // With heteronyms the chosen reading comes first, then the others once.
  auto het = pinyin::convert("银行", true);
  ASSERT_EQ(het.size(), 2u);
  EXPECT_EQ(het[1].readings.front(), "háng");
  EXPECT_NE(std::find(het[1].readings.begin(), het[1].readings.end(), "xíng"), het[1].readings.end());
  EXPECT_EQ(std::count(het[1].readings.begin(), het[1].readings.end(), "háng"), 1);

  EXPECT_TRUE(pinyin::readings_of(U'a').empty());
  EXPECT_EQ(pinyin::readings_of(U'一'), std::vector<std::string>{"yī"});  // no sandhi readings
}

TEST(Pinyin, NumberedTones) {
  // A syllable without a tone mark gets 5, ü is kept, and text that is not pinyin comes back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"yín", "yin2"}, {"háng", "hang2"}, {"le", "le5"},  {"lǜ", "lü4"},   {"nǚ", "nü3"}, {"zhōng", "zhong1"},
      {"r", "r5"},     {"ǹg", "ng4"},     {"m̀", "m4"},   {"ATM", "ATM"}, {"，", "，"},  {"123", "123"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(pinyin::to_numbered(in), out) << in;
}

TEST(PinyinTool, ReadsLinesAsARealProcess) {
  const std::string tool = zt::program("zemo-pinyin").string();
  zt::RunOptions o;
  o.input = std::string("银行\n\n行\n重新开始\nab\xFF\n你好 world\n銀行");  // no final newline
  auto plain = zt::run({tool}, o);
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The fifth line holds an invalid byte: it yields an empty line and one message on stderr, while
  // the exit status stays 0.
  EXPECT_EQ(split_lines(plain.out),
            (std::vector<std::string>{"yín háng", "", "xíng", "chóng xīn kāi shǐ", "", "nǐ hǎo world", "yín háng"}));
  EXPECT_NE(plain.err.find("line 5"), std::string::npos) << plain.err;
  EXPECT_EQ(split_lines(plain.err).size(), 1u);

  auto alt = zt::run({tool, "--alternatives"}, o);
  ASSERT_EQ(alt.status, 0);
  auto lines = split_lines(alt.out);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "yín háng\t");
  EXPECT_EQ(lines[1], "");
  // rfind at position 0 tests the start only, so further readings may follow these two.
  EXPECT_EQ(lines[2].rfind("xíng\txíng / háng", 0), 0u) << lines[2];

  auto num = zt::run({tool, "--numbers", "--alternatives"}, o);
  ASSERT_EQ(num.status, 0);
  lines = split_lines(num.out);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "yin2 hang2\t");
  EXPECT_EQ(lines[2].rfind("xing2\txing2 / hang2", 0), 0u) << lines[2];
  EXPECT_EQ(lines[5], "ni3 hao3 world\t");

  EXPECT_NE(zt::run({tool, "--bogus"}).status, 0);
}
