// Traditional to Simplified with LCMapStringEx.
#include <gtest/gtest.h>

#include "common/platform/simplified.h"
#include "support.h"

namespace zemo::wintest {

namespace {

// What the system call itself makes of 銀行, asked directly.
std::wstring system_maps(const std::wstring& text) {
  wchar_t out[64] = {};
  int n = ::LCMapStringEx(L"zh-CN", LCMAP_SIMPLIFIED_CHINESE, text.c_str(), static_cast<int>(text.size()), out, 64,
                          nullptr, nullptr, 0);
  return n > 0 ? std::wstring(out, static_cast<std::size_t>(n)) : L"";
}

}  // namespace

TEST(Simplified, TextOutsideHanAndAcrossSurrogatesComesBackWhole) {
  // Whatever the system's tables hold, these have nothing to map.
  for (std::string text : {std::string("Hello, world!"), std::string("银行 abc 123"), std::string("😀 emoji \U00020000"),
                           std::string("全角ＡＢＣ１２３，。！"), std::string("a\0b", 3)}) {
    auto got = platform::simplified_chinese(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, text);
  }
  EXPECT_EQ(platform::simplified_chinese(""), "");
}

TEST(Simplified, TraditionalCharactersBecomeSimplified) {
  if (system_maps(L"銀行") != L"银行")
    GTEST_SKIP() << "LCMapStringEx(LCMAP_SIMPLIFIED_CHINESE) of this system does not convert (銀行 stays 銀行"
                 << (wine_version().empty() ? "" : "; Wine " + wine_version()) << ")";
  EXPECT_EQ(platform::simplified_chinese("我們還是朋友"), "我们还是朋友");
  EXPECT_EQ(platform::simplified_chinese("銀行 abc 銀行"), "银行 abc 银行");
}

}  // namespace zemo::wintest
