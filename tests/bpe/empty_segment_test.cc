// Found by fuzzing: a glossary split whose remainder is only line-break
// characters left an empty segment, and encoding it under version 0.2 read
// the last unit of an empty word.
#include <sstream>

#include <gtest/gtest.h>

#include "bpe/bpe.h"

namespace zemo::bpe {
namespace {

TEST(EmptySegment, EncodesToNoUnits) {
  Codes codes{{{"a", "b"}, 0}};
  CodesReverse reverse{{"ab", {"a", "b"}}};
  EXPECT_TRUE(encode("", codes, reverse, nullptr, "@@", Version{0, 2}, nullptr).empty());
  EXPECT_TRUE(encode("", codes, reverse, nullptr, "@@", Version{0, 1}, nullptr).empty());
}

TEST(EmptySegment, GlossaryRemainderOfLineBreaksIsDropped) {
  std::istringstream in("#version: 0.2\na b\n");
  BPE bpe(in, -1, "@@", std::nullopt, std::vector<std::string>{"[0-9]+"});
  EXPECT_EQ(bpe.segment("x8\n y"), "x@@ 8 y");
  EXPECT_EQ(bpe.segment("ab7\r b"), "a@@ b@@ 7 b");
}

}  // namespace
}  // namespace zemo::bpe
