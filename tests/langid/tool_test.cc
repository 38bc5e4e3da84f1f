// zemo-langid as a real process.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "langid/record.h"
#include "tests/langid/tiny_model.h"
#include "tests/support/support.h"

namespace zemo::langid {
namespace {

// Runs zemo-langid on text given as standard input and checks its exit status, its tab-separated
// output and its messages. split cuts the output into lines and a line into fields; a final
// separator adds no empty piece, so the number of lines equals the number of results. The tests go
// from plain detection through the options to a model read from a file, for which tiny_record
// supplies a model small enough to work out by hand.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::string tool() { return zemo::test::program("zemo-langid").string(); }

TEST(Tool, OneResultLinePerInputLine) {
  // Besides plain text, the input has an empty line, a CRLF ending and bytes that are not UTF-8;
  // each must still give one result.
  const auto r = zemo::test::run({tool()}, {.input = "The cat sat on the mat and looked out of the window.\n"
                                                     "\n"
                                                     "Der Hund schläft den ganzen Tag im Garten.\r\n"
                                                     "\xFF\xFE broken\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // the logger is off unless switched on
  const auto lines = split(r.out, '\n');
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(split(lines[0], '\t')[0], "en");
  EXPECT_EQ(split(lines[2], '\t')[0], "de");
  for (const auto& l : lines) {
    const auto f = split(l, '\t');
    ASSERT_EQ(f.size(), 2u) << l;
    const double p = std::stod(f[1]);
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
}

TEST(Tool, RankRawAndRestriction) {
  const auto ranked = zemo::test::run({tool(), "--rank"}, {.input = "Dobar dan, kako ste danas?\n"});
  ASSERT_EQ(ranked.status, 0) << ranked.err;
  const auto f = split(split(ranked.out, '\n')[0], '\t');
  // Codes and values alternate, 97 pairs in one line, so the values stand at the odd indexes.
  ASSERT_EQ(f.size(), 2u * 97);
  double sum = 0, last = 2;
  for (std::size_t i = 1; i < f.size(); i += 2) {
    const double v = std::stod(f[i]);
    EXPECT_LE(v, last);
    last = v;
    sum += v;
  }
  EXPECT_NEAR(sum, 1.0, 1e-9);

  const auto raw = zemo::test::run({tool(), "--raw"}, {.input = "Buenos días a todos.\n"});
  ASSERT_EQ(raw.status, 0);
  // A raw score is not scaled to the range 0 to 1; here it must be below zero.
  EXPECT_LT(std::stod(split(split(raw.out, '\n')[0], '\t')[1]), 0.0);

  const auto dbg = zemo::test::run({tool(), "--languages", "en,de"},
                                   {.input = "Bonjour tout le monde\n", .env = {{"ZEMO_LANGID_DEBUG", "1"}}});
  ASSERT_EQ(dbg.status, 0);
  // The first tab follows the first code, so the whole output can be split without cutting lines
  // first.
  const auto code = split(dbg.out, '\t')[0];
  EXPECT_TRUE(code == "en" || code == "de") << code;
  EXPECT_NE(dbg.err.find("restricting languages to: ['en', 'de']"), std::string::npos) << dbg.err;

  const auto bad = zemo::test::run({tool(), "--languages", "en,xx"}, {.input = "hello\n"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("Unknown language code xx"), std::string::npos) << bad.err;
}

TEST(Tool, ModelFromFile) {
  zemo::test::TempDir dir;
  const auto good = dir.path() / "tiny.txt";
  zemo::test::write_file(good, encode_model_text(test::tiny_record()));
  // Summing the rows of tiny_record over "aaab" gives x -6, y -10 and z -10, so x wins; "bbba"
  // swaps x and y.
  const auto r = zemo::test::run({tool(), "--model", good.string()}, {.input = "aaab\nbbba\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = split(r.out, '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split(lines[0], '\t')[0], "x");
  EXPECT_EQ(split(lines[1], '\t')[0], "y");

  const auto bad = dir.path() / "bad.txt";
  zemo::test::write_file(bad, "not a model!");
  // An unreadable model and a missing one must fail alike: status 1, nothing on standard output,
  // and a message that starts with the program's name.
  for (const auto& path : {bad, dir.path() / "missing.txt"}) {
    const auto f = zemo::test::run({tool(), "--model", path.string()}, {.input = "aaab\n"});
    EXPECT_EQ(f.status, 1) << path;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err.rfind("zemo-langid: ", 0), 0u) << f.err;
  }
}

}  // namespace
}  // namespace zemo::langid
