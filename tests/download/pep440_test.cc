/*
 * Exercises version parsing, ordering and normalised output through `Version::parse`, the
 * comparison operators and `str()`. Valid spellings go through the helper `v`, which reports a
 * parse failure and carries on, while the refusal tests call `parse` directly. Equality and
 * written form are checked apart, because versions that compare equal may still print differently.
 */
#include <gtest/gtest.h>

#include "offline/pep440.h"

namespace zemo {
namespace {

// A failed parse is recorded without ending the test, and version 0 stands in so that a loop can
// go on to its remaining entries.
Version v(const char* s) {
  auto r = Version::parse(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(*Version::parse("0"));
}

TEST(Pep440, AscendingChainFollowsTheStandardOrder) {
  // Each element is strictly greater than the one before it.
  const char* chain[] = {
      "0.9",        "1.0.dev0",  "1.0.dev1",   "1.0a0.dev0", "1.0a0",     "1.0a1",       "1.0a1.post1.dev0",
      "1.0a1.post1", "1.0a2",    "1.0b1",      "1.0rc1",     "1.0",       "1.0+abc",     "1.0+abc.1",
      "1.0+1",      "1.0+2",     "1.0+10",     "1.0.post0.dev1", "1.0.post0", "1.0.post1", "1.0.1",
      "1.1",        "1.9",       "1.9.6",      "1.10",       "2",         "1!0.1",       "2!0.0.1",
  };
  // Only neighbours are compared, in both directions. The list pins numeric order (1.9.6 before
  // 1.10), local numbers above local words (1.0+abc before 1.0+1) and the epoch above everything
  // else (2 before 1!0.1).
  for (std::size_t i = 1; i < std::size(chain); ++i) {
    EXPECT_LT(v(chain[i - 1]), v(chain[i])) << chain[i - 1] << " < " << chain[i];
    EXPECT_GT(v(chain[i]), v(chain[i - 1])) << chain[i] << " > " << chain[i - 1];
  }
}

TEST(Pep440, EquivalentSpellingsAreEqual) {
  const std::pair<const char*, const char*> same[] = {
      {"1.0", "1.0.0"},        {"1", "1.0.0.0"},       {"0!1.0", "1.0"},          {"v1.0", "1.0"},
      {"1.0-alpha.1", "1.0a1"}, {"1.0beta", "1.0b0"},   {"1.0c1", "1.0rc1"},       {"1.0pre2", "1.0rc2"},
      {"1.0preview2", "1.0rc2"}, {"1.0-1", "1.0.post1"}, {"1.0r", "1.0.post0"},    {"1.0rev3", "1.0.post3"},
      {"1.0-dev", "1.0.dev0"}, {"01.010", "1.10"},     {" 1.0\n", "1.0"},         {"1.0RC1", "1.0rc1"},
      {"1.0+Ubuntu-1", "1.0+ubuntu.1"}, {"1.0+01", "1.0+1"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(v(a), v(b)) << a << " == " << b;
  // Trailing zeros and local segments are kept in the written form.
  EXPECT_EQ(v("1.0.0").str(), "1.0.0");
  EXPECT_EQ(v("1.0+01").str(), "1.0+01");
  EXPECT_EQ(v("v01.0-1").str(), "1.0.post1");
}

TEST(Pep440, NormalisedForm) {
  EXPECT_EQ(v("1!2.0-ALPHA.3.post_4-dev5+Local_7").str(), "1!2.0a3.post4.dev5+local.7");
  EXPECT_EQ(v("99999999999999999999999.1").str(), "99999999999999999999999.1");
}

TEST(Pep440, HugeNumbersCompareByValue) {
  // 23 nines against a 24-digit number: both exceed 64 bits, and plain text order would put the 1
  // first.
  EXPECT_LT(v("99999999999999999999999"), v("100000000000000000000000"));
  EXPECT_LT(v("1.0.post99999999999999999999"), v("1.0.post100000000000000000000"));
}

TEST(Pep440, InvalidVersionsAreRefused) {
  const char* bad[] = {"", " ", "abc", "1.", ".1", "1..0", "1.0+", "1.0+a..b", "1.0+a!", "1.0-", "1.0.dev-x",
                       "v", "1!", "!1", "1.0 beta", "1,0", "1.0a1a2", "latest", "1.0+é", "٣"};
  for (const char* s : bad) EXPECT_FALSE(Version::parse(s).has_value()) << '"' << s << '"';
}

TEST(Pep440, LongHostileTextIsRefusedWithoutTrouble) {
  // The bad character comes last, after three million valid digits; 100,000 digits alone must
  // still parse.
  EXPECT_FALSE(Version::parse(std::string(3'000'000, '1') + "x").has_value());
  EXPECT_TRUE(Version::parse(std::string(100'000, '7')).has_value());
}

}  // namespace
}  // namespace zemo
