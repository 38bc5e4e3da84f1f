#include "common/utf8.h"

#include <gtest/gtest.h>

using namespace zemo;

TEST(Utf8, ValidatesWellFormedAndRejectsMalformed) {
  EXPECT_TRUE(utf8::valid("héllo 银行 😀"));
  for (std::string bad : {std::string("\xC0\x80"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
                          std::string("a\xE4\xB8"), std::string("\x80"), std::string("\xFF")}) {
    EXPECT_FALSE(utf8::valid(bad)) << bad.size();
    EXPECT_THROW(utf8::require_valid(bad), utf8::Utf8Error);
  }
  EXPECT_EQ(utf8::first_invalid(std::string("ab\xFF")), 2u);
}

TEST(Utf8, CountsAndCutsCodePoints) {
  std::string s = "a银😀b";
  EXPECT_EQ(utf8::length(s), 4u);
  EXPECT_EQ(utf8::prefix(s, 2), "a银");
  EXPECT_EQ(utf8::substr(s, 2, 1), "😀");
  EXPECT_EQ(utf8::substr(s, 1), "银😀b");
  EXPECT_EQ(utf8::encode(utf8::decode(s)), s);
  // Invalid bytes count one each and never stall iteration.
  EXPECT_EQ(utf8::length(std::string("\xFF\xFE") + "x"), 3u);
}

TEST(Utf8, StripsPythonWhiteSpace) {
  EXPECT_EQ(utf8::strip("\u3000 \t text here \n\u2029"), "text here");
  EXPECT_EQ(utf8::strip(" \n "), "");
  EXPECT_EQ(utf8::lstrip("  x "), "x ");
  EXPECT_EQ(utf8::rstrip("  x "), "  x");
}
