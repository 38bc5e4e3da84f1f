/*
 * Checks the Moses steps that surround translation: normalising punctuation, splitting text into
 * tokens and joining tokens back into text. For each listed language the three steps are compared
 * with stored reference files. Smaller tables then follow single sentences through the whole
 * chain, and pin down the rules of the prefix files and the tokenizer's odd cases.
 */
#include "offline/moses.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace zemo {
namespace {

// A newline ends a line and does not start another: "a\nb\n" gives two lines, "\n" gives one empty
// line, and empty text gives none.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t nl = s.find('\n', i);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

// Compares line by line so that a failure names the line.
void expect_same_lines(const std::string& got, const std::string& want, const std::string& what) {
  auto g = lines_of(got), w = lines_of(want);
  EXPECT_EQ(g.size(), w.size()) << what;
  int shown = 0;
  // Stops after five differing lines, so that one fault running through a long file does not flood
  // the output.
  for (std::size_t i = 0; i < std::min(g.size(), w.size()) && shown < 5; ++i) {
    if (g[i] != w[i]) {
      ADD_FAILURE() << what << " line " << (i + 1) << "\n got: " << g[i] << "\nwant: " << w[i];
      ++shown;
    }
  }
  // The whole texts are compared as well, because the split hides a missing newline at the end:
  // "a" and "a\n" give the same lines.
  EXPECT_EQ(got, want) << what;
}

class MosesReference : public ::testing::TestWithParam<std::string> {};

TEST_P(MosesReference, NormaliseTokeniseDetokenise) {
  const std::string lang = GetParam();
  auto dir = test::shared_dir() / "moses" / "refs";
  std::string in = test::read_file(dir / (lang + ".in"));
  std::string norm = test::read_file(dir / (lang + ".norm"));
  std::string tok = test::read_file(dir / (lang + ".tok"));
  std::string detok = test::read_file(dir / (lang + ".detok"));
  // Each step gets the reference output of the step before, not the output just computed, so a
  // fault in one step does not show up as failures in the next.
  expect_same_lines(MosesPunctNormalizer(lang).normalize(in), norm, lang + ".norm");
  expect_same_lines(MosesTokenizer(lang).tokenize(norm), tok, lang + ".tok");
  expect_same_lines(MosesDetokenizer(lang).detokenize(tok), detok, lang + ".detok");
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, MosesReference,
                         ::testing::Values("en", "fr", "de", "es", "it", "nl", "pt", "ru", "cs", "fi", "hu", "el",
                                           "ga", "ca", "pl", "ro", "sv", "tr", "ar", "zh", "ja", "ko", "uk"));

TEST(Moses, RoundTripGivesOrdinaryText) {
  // text → normalised → tokens → detokenised; the last column is ordinary
  // text again (French gets its space before ":" back, full-width "！" is
  // not a CJK character for the detokenizer and keeps its space).
  struct Case {
    const char* lang;
    const char* text;
    const char* tokens;
    const char* back;
  } cases[] = {
      {"en", "I don't think \"Dr. Smith\" will come, will he?",
       "I don &apos;t think &quot; Dr. Smith &quot; will come , will he ?",
       "I don't think \"Dr. Smith\" will come, will he?"},
      {"en", "It costs $1,000.50 (about 3.5%) - really...", "It costs $ 1,000.50 ( about 3.5 % ) - really ...",
       "It costs $1,000.50 (about 3.5%) - really..."},
      {"en", "The Jones' house isn't big.", "The Jones &apos; house isn &apos;t big .",
       "The Jones' house isn't big."},
      {"fr", "L'homme est venu aujourd'hui : c'est vrai !",
       "L&apos; homme est venu aujourd&apos; hui : c&apos; est vrai !",
       "L'homme est venu aujourd'hui : c'est vrai !"},
      {"fr", "\u00ab Bonjour \u00bb, dit-il.", "&quot; Bonjour &quot; , dit-il .", "\"Bonjour\", dit-il."},
      {"de", "Das ist z.B. gut, sagte er (am 3. Mai).", "Das ist z.B. gut , sagte er ( am 3. Mai ) .",
       "Das ist z.B. gut, sagte er (am 3. Mai)."},
      {"de", "\u201eDas ist gut\u201c, sagte er.", "&quot; Das ist gut &quot; , sagte er .",
       "\"Das ist gut\", sagte er."},
      {"zh", "这是中文。你好！", "这是中文 。 你好 ！", "这是中文。你好 ！"},
      {"zh", "他说：“我们走吧”。", "他说 ： &quot; 我们走吧 &quot; 。", "他说 ： \"我们走吧\" 。"},
      {"ja", "これは「日本語」のテストです。", "これは 「 日本語 」 のテストです 。", "これは「日本語」のテストです。"},
  };
  for (const auto& c : cases) {
    // Here the steps are chained on their own output, unlike in the reference test. Tokens are
    // checked as one joined line, while the detokenizer gets them as a list of words.
    std::string normalized = MosesPunctNormalizer(c.lang).normalize(c.text);
    EXPECT_EQ(MosesTokenizer(c.lang).tokenize_line(normalized), c.tokens) << c.lang << ": " << c.text;
    auto words = MosesTokenizer(c.lang).tokenize_words(normalized);
    EXPECT_EQ(MosesDetokenizer(c.lang).detokenize(words), c.back) << c.lang << ": " << c.text;
  }
}

TEST(Moses, PrefixFileRules) {
  // The value is 1 for a prefix that holds before anything and 2 for one marked as holding only
  // before a number. Empty lines, comments and a line with just 0 add no key.
  auto t = parse_nonbreaking_prefixes(
      "#comment\n\n0\nMr\nNo #NUMERIC_ONLY#\nArt\t#NUMERIC_ONLY# trailing\nx  #NUMERIC_ONLY#\nDead \npp\npp #NUMERIC_ONLY#\nArt");
  EXPECT_EQ(t.at(U"Mr"), 1);
  EXPECT_EQ(t.at(U"No"), 2);
  EXPECT_EQ(t.at(U"x "), 2);       // greedy key keeps one space
  EXPECT_EQ(t.at(U"Dead "), 1);    // a dead key: never equals a token
  EXPECT_EQ(t.at(U"pp"), 2);       // the last line wins
  // Its first line carries the numeric mark, but the plain one at the end replaces it.
  EXPECT_EQ(t.at(U"Art"), 1);
  EXPECT_EQ(t.count(U"0"), 0u);
  EXPECT_EQ(t.count(U"#comment"), 0u);
  // Mr, No, Art, "x ", "Dead " and pp. The count also shows that the repeated lines and the one
  // with trailing words left no further keys.
  EXPECT_EQ(t.size(), 6u);

  // Languages without a file get the English table.
  EXPECT_EQ(MosesTokenizer("uk").prefix_count(), MosesTokenizer("en").prefix_count());
  EXPECT_EQ(MosesTokenizer("en").prefix_count(), 105u);
  EXPECT_EQ(MosesTokenizer("de").prefix_count(), 298u);
  // The number decides: "No. 5" keeps its dot, while in "No. A" the dot becomes a token of its
  // own, as the edge cases below show.
  EXPECT_EQ(MosesTokenizer("en").prefix_value("No"), 2);
  EXPECT_EQ(MosesTokenizer("en").prefix_value("Mr"), 1);
}

TEST(Moses, TokenizerEdgeCases) {
  // The same input can split differently by language: the first apostrophe in "rock'n'roll" goes
  // with the right part in English and with the left in French. The literal with \x01 is written
  // in two pieces because a hex escape would otherwise swallow the b after it.
  struct Case {
    const char* lang;
    const char* in;
    const char* out;
  } cases[] = {
      {"en", "No. 5 and No. A", "No. 5 and No . A"},
      {"en", "Dr.", "Dr ."},
      {"en", "rock'n'roll", "rock &apos;n&apos;roll"},
      {"fr", "rock'n'roll", "rock&apos; n&apos;roll"},
      {"en", "DOTMULTI is magic", ". is magic"},
      {"en", "Wait...what", "Wait ... what"},
      {"en", "He said 'go.'", "He said &apos; go . &apos; "},
      {"en", ",5 starts", ",5 starts"},
      {"fi", "EU:n ja EU:N", "EU:n ja EU : N"},
      {"ca", "il·lusió", "il·lusió"},
      {"en", "a\x01" "b \x7f", "ab \x7f"},
      {"de", "don't", "don &apos; t"},
  };
  for (const auto& c : cases) EXPECT_EQ(MosesTokenizer(c.lang).tokenize_line(c.in), c.out) << c.lang << ": " << c.in;
  // White space lines are copied as they are.
  EXPECT_EQ(MosesTokenizer("en").tokenize(" \t \nx\n"), " \t \nx\n");
}

}  // namespace
}  // namespace zemo
