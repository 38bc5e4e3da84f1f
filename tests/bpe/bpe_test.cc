#include "bpe/bpe.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace zemo::bpe {
namespace {

BPE make(const std::string& codes, int merges = -1, std::optional<Vocab> vocab = std::nullopt,
         std::optional<std::vector<std::string>> glossaries = std::nullopt) {
  std::istringstream in(codes);
  return BPE(in, merges, "@@", std::move(vocab), std::move(glossaries));
}

std::string join(const Units& u) {
  std::string s;
  for (std::size_t i = 0; i < u.size(); ++i) s += (i ? " " : "") + u[i];
  return s;
}

std::string undo(std::string s) {
  for (std::size_t p; (p = s.find("@@ ")) != std::string::npos;) s.erase(p, 3);
  return s;
}

const char* kV02 = "#version: 0.2\nl o\nlo w</w>\ne r</w>\n";

TEST(Bpe, WorkedExamples) {
  BPE b = make(kV02);
  EXPECT_EQ(b.version, (Version{0, 2}));
  EXPECT_EQ(join(b.segment_tokens({"lower", "low", "l"})), "lo@@ w@@ er low l");

  BPE a = make("a a\n");
  EXPECT_EQ(a.version, (Version{0, 1}));
  EXPECT_EQ(join(a.segment_tokens({"aaa"})), "aa@@ a");  // overlap: xx x, not x xx
  EXPECT_EQ(join(a.segment_tokens({"aaaa"})), "aa@@ aa");
  EXPECT_EQ(join(a.segment_tokens({"aaaaa"})), "aa@@ aa@@ a");
}

TEST(Bpe, VersionOneHasMarkerAsOwnSymbol) {
  // Under (0, 1) "w</w>" is not a symbol, so (lo w</w>) never applies but
  // (w </w>) does.
  BPE b = make("l o\nlo w</w>\n");
  EXPECT_EQ(join(b.segment_tokens({"low"})), "lo@@ w");
  BPE c = make("l o\nlo w\nlow </w>\n");
  EXPECT_EQ(join(c.segment_tokens({"low", "lowlow"})), "low low@@ low");
}

TEST(Bpe, CrLfAndTrailingNewlinesAreIgnored) {
  BPE lf = make("#version: 0.2\nl o\nlo w</w>\ne r</w>\n\n\n");
  BPE crlf = make("#version: 0.2\r\nl o\r\nlo w</w>\r\ne r</w>\r\n");
  for (const char* w : {"lower", "low", "lowest", "ore", "lol"})
    EXPECT_EQ(join(lf.segment_tokens({w})), join(crlf.segment_tokens({w}))) << w;
  EXPECT_EQ(crlf.bpe_codes.size(), 3u);
}

TEST(Bpe, DuplicatePairKeepsFirstRank) {
  // (b c) is listed first and again last: it keeps rank 0 and beats (a b).
  BPE b = make("b c\na b\nb c\n");
  EXPECT_EQ(b.bpe_codes.at(Pair{"b", "c"}), 0);
  EXPECT_EQ(b.bpe_codes.at(Pair{"a", "b"}), 1);
  EXPECT_EQ(join(b.segment_tokens({"abc"})), "a@@ bc");
  // Without the first listing (a b) wins.
  BPE c = make("a b\nb c\n");
  EXPECT_EQ(join(c.segment_tokens({"abc"})), "ab@@ c");
}

TEST(Bpe, HeaderVersions) {
  struct Case {
    const char* header;
    Version version;
  } cases[] = {
      {"#version: 0.2\n", {0, 2}},   {"#version: 0.2.0\n", {0, 2}}, {"#version: 0.1\n", {0, 1}},
      {"#version: 1.0\n", {1}},      {"#version: x 0.2.0.00\n", {0, 2}},
      {"#version: 0.2\r\n", {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(make(std::string(c.header) + "a b\n").version, c.version) << c.header;
  // "#version" without the colon is a merge line like any other.
  EXPECT_EQ(make("a b\n").version, (Version{0, 1}));
  EXPECT_THROW(make("#version: zero.two\na b\n"), std::invalid_argument);
  EXPECT_THROW(make("#version:\na b\n"), std::invalid_argument);
  // The version is the last white-space separated field of the header.
  EXPECT_THROW(make("#version:0.2\na b\n"), std::invalid_argument);
}

TEST(Bpe, UnsupportedVersionFailsOnlyWhenEncoding) {
  BPE b = make("#version: 1.0\na b\n");
  EXPECT_EQ(join(b.segment_tokens({"a"})), "a");  // one character needs no merges
  EXPECT_THROW(b.segment_tokens({"ab"}), NotImplementedError);
  try {
    b.segment_tokens({"ab"});
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

TEST(Bpe, EmptyAndOneCharacterWords) {
  BPE b = make(kV02);
  EXPECT_EQ(join(b.segment_tokens({"", "l", "", "é", "中"})), "l é 中");
  // One-character words never enter the cache.
  EXPECT_EQ(b.cache.count("l"), 0u);
  EXPECT_TRUE(b.segment_tokens({}).empty());
}

TEST(Bpe, MultiByteCharactersAreSymbols) {
  BPE b = make("#version: 0.2\né t\nét é</w>\n");
  EXPECT_EQ(join(b.segment_tokens({"été", "étés"})), "été ét@@ é@@ s");
}

TEST(Bpe, CacheIsFilledAndRead) {
  BPE b = make(kV02);
  Units first = b.segment_tokens({"lower"});
  ASSERT_EQ(b.cache.count("lower"), 1u);
  EXPECT_EQ(b.cache.at("lower"), (Units{"lo", "w", "er"}));
  EXPECT_EQ(b.segment_tokens({"lower"}), first);
  // The second answer comes from the cache: a planted entry is returned.
  b.cache["lower"] = Units{"x", "y"};
  EXPECT_EQ(join(b.segment_tokens({"lower"})), "x@@ y");
}

TEST(Bpe, RoundTripOverRealText) {
  // Codes learned from nothing in particular: frequent English bigrams.
  BPE b = make(
      "#version: 0.2\nt h\nth e</w>\ni n\ne r\na n\nr e\no n\nth e\nin g</w>\ne s\ne d</w>\no r\n"
      "an d</w>\ne n\nt i\nt o</w>\ns </w>\n");
  std::ifstream in(test::shared_dir() / "moses" / "refs" / "en.tok");
  ASSERT_TRUE(in);
  std::string line;
  int words = 0;
  while (std::getline(in, line)) {
    std::istringstream ws(line);
    std::vector<std::string> tokens;
    for (std::string w; ws >> w;) tokens.push_back(w);
    Units u = b.segment_tokens(tokens);
    std::string orig;
    for (std::size_t i = 0; i < tokens.size(); ++i) orig += (i ? " " : "") + tokens[i];
    ASSERT_EQ(undo(join(u)), orig);
    words += static_cast<int>(tokens.size());
  }
  EXPECT_GT(words, 1000);
  EXPECT_GT(b.cache.size(), 100u);
}

TEST(Bpe, SegmentAndProcessLine) {
  BPE b = make(kV02);
  EXPECT_EQ(b.segment("  lower  low\r\n"), "lo@@ w@@ er low");
  EXPECT_EQ(b.segment("\tlow"), "\t@@ low");  // only CR, LF and space are stripped or split on
  EXPECT_EQ(b.process_line(" \r lower low \n"), " \r lo@@ w@@ er low \n");
  EXPECT_EQ(b.process_line(" \r\n "), " \r\n ");
  EXPECT_EQ(b.process_line(""), "");
  EXPECT_EQ(b.process_line("lower"), "lo@@ w@@ er");
}

TEST(Bpe, MergesLimit) {
  // Only the first merge line is used; a malformed line beyond the limit
  // is never looked at.
  BPE b = make("#version: 0.2\nl o\nlo w</w>\nbad line here\n", 1);
  EXPECT_EQ(b.bpe_codes.size(), 1u);
  EXPECT_EQ(join(b.segment_tokens({"low"})), "lo@@ w");
}

TEST(Bpe, Glossaries) {
  BPE b = make("#version: 0.2\nU S\nUS A</w>\nx U\n", -1, std::nullopt,
               std::vector<std::string>{"USA", "[0-9]+"});
  ASSERT_TRUE(b.glossaries_regex.has_value());
  // The protected word stays whole between its neighbours.
  EXPECT_EQ(join(b.segment_tokens({"xUSAy"})), "x@@ USA@@ y");
  EXPECT_EQ(join(b.segment_tokens({"USA"})), "USA");
  EXPECT_EQ(join(b.segment_tokens({"ab12cd345"})), "a@@ b@@ 12@@ c@@ d@@ 345");
  EXPECT_EQ(undo(join(b.segment_tokens({"xUSAyUSA"}))), "xUSAyUSA");
}

TEST(Bpe, VocabularySplitsUnknownUnits) {
  // "low" is merged but only "lo@@" and "w" are known.
  BPE b = make("#version: 0.2\nl o\nlo w</w>\n", -1, Vocab{"lo@@", "w"});
  EXPECT_EQ(join(b.segment_tokens({"low"})), "lo@@ w");
  // A non-final unit split recursively down to known symbols.
  BPE c = make("#version: 0.2\nl o\nlo w\n", -1, Vocab{"l@@", "o@@", "w@@", "e"});
  EXPECT_EQ(join(c.segment_tokens({"lowe"})), "l@@ o@@ w@@ e");
  // Known units stay merged.
  BPE d = make("#version: 0.2\nl o\nlo w\n", -1, Vocab{"low@@", "e"});
  EXPECT_EQ(join(d.segment_tokens({"lowe"})), "low@@ e");
}

TEST(Bpe, ReadVocabulary) {
  std::istringstream in("the 100\r\nof 50\nrare 2\n");
  Vocab all = read_vocabulary(in);
  EXPECT_EQ(all, (Vocab{"the", "of", "rare"}));
  std::istringstream in2("the 100\nof 50\nrare 2\n");
  EXPECT_EQ(read_vocabulary(in2, 50), (Vocab{"the", "of"}));
  std::istringstream bad("the\n");
  EXPECT_THROW(read_vocabulary(bad), std::invalid_argument);
}

TEST(Bpe, Dropout) {
  BPE b = make(kV02);
  // Every candidate skipped: characters only, and the cache stays untouched.
  EXPECT_EQ(join(b.segment_tokens({"lower"}, 1.0)), "l@@ o@@ w@@ e@@ r");
  EXPECT_TRUE(b.cache.empty());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(undo(join(b.segment_tokens({"lower", "lol"}, 0.5))), "lower lol");
  EXPECT_TRUE(b.cache.empty());
  // A planted cache entry is not read with dropout.
  b.cache["low"] = Units{"zz"};
  EXPECT_EQ(undo(join(b.segment_tokens({"low"}, 0.3))), "low");
}

TEST(Bpe, StreamIsLeftAtItsEndAndRewound) {
  std::istringstream in("#version: 0.2\nl o\n");
  std::string skipped;
  std::getline(in, skipped);  // a stream that was read before is rewound
  BPE b(in);
  EXPECT_EQ(b.version, (Version{0, 2}));
  EXPECT_EQ(b.bpe_codes.size(), 1u);
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}

TEST(Bpe, ReverseTableForSharedConcatenation) {
  // (a bc) and (ab c) both spell "abc"; the earlier listing names it.
  BPE b = make("b c\na b\na bc\nab c\n");
  EXPECT_EQ(b.bpe_codes_reverse.at("abc"), (Pair{"a", "bc"}));
  EXPECT_EQ(b.bpe_codes_reverse.at("ab"), (Pair{"a", "b"}));
}

// Malformed codes end the process with the two lines and status 1.
struct BadCodes {
  const char* codes;
  const char* line;  // what the first error line ends with
};

TEST(BpeDeathTest, MalformedLinesExitWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BadCodes cases[] = {
      {"a b\na\tb\n", "invalid line 2 in BPE codes file: a\tb"},
      {"#version: 0.2\na b\na  b\n", "invalid line 3 in BPE codes file: a  b"},
      {"a b c\n", "invalid line 1 in BPE codes file: a b c"},
      {"", "invalid line 1 in BPE codes file: "},
      {"#version: 0.2\n", "invalid line 2 in BPE codes file: "},
      {"a b\n\nc d\n", "invalid line 2 in BPE codes file: "},
      {"#version: 0.2\r\na b\r\nx\r\ny z w\r\n", "invalid line 3 in BPE codes file: x"},
  };
  for (const auto& c : cases) {
    std::string expected = std::string("^Error: ") + c.line +
                           "\nThe line should exist of exactly two subword units, separated by whitespace\n$";
    // Regex metacharacters in these lines are only spaces and tabs.
    EXPECT_EXIT(make(c.codes), ::testing::ExitedWithCode(1), ::testing::ContainsRegex(expected)) << c.codes;
  }
}

TEST(Bpe, ExitHandlerTurnsTheExitIntoAnException) {
  struct Exited {
    int status;
  };
  set_exit_handler([](int status) { throw Exited{status}; });
  ::testing::internal::CaptureStderr();
  int status = 0;
  try {
    make("a b\nc\n");
  } catch (const Exited& e) {
    status = e.status;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  set_exit_handler(nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err,
            "Error: invalid line 2 in BPE codes file: c\n"
            "The line should exist of exactly two subword units, separated by whitespace\n");
}

}  // namespace
}  // namespace zemo::bpe
