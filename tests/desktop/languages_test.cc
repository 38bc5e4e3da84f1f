/*
 * Pins down the language table and what is derived from it: the label lists, the code-to-label
 * maps and the code lookup with its fallback. The derived tables are compared index by index or by
 * round trip with LANGUAGES, so a change to the table has to keep its order and codes in step with
 * them. The Logic tests then cover plain functions on pairs, text and clipboard format numbers,
 * which get their input as arguments and share no state between tests.
 */
#include "desktop/core/languages.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "desktop/core/logic.h"

namespace zemo::desktop {
namespace {

TEST(Languages, TableOrderAndCodes) {
  EXPECT_EQ(LANGUAGES.front().label, "世界语");
  EXPECT_EQ(LANGUAGES.back().label, "马来语");
  // Ascending by code point, which is byte order for UTF-8.
  for (std::size_t i = 1; i < LANGUAGES.size(); ++i)
    EXPECT_LT(LANGUAGES[i - 1].label, LANGUAGES[i].label) << i;
  // The sets hold views into the table and collapse duplicates, so 50 labels here means 50
  // different ones.
  std::set<std::string_view> codes, labels;
  for (const auto& l : LANGUAGES) {
    codes.insert(l.code);
    labels.insert(l.label);
  }
  EXPECT_EQ(labels.size(), 50u);
  const std::set<std::string_view> expected = {
      "ar", "az", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "eo", "es", "et", "eu", "fa", "fi", "fr",
      "ga", "gl", "he", "hi", "hu", "id", "it", "ja", "ko", "ky", "lt", "lv", "ms", "nb", "nl", "pb", "pl",
      "pt", "ro", "ru", "sk", "sl", "sq", "sv", "sw", "th", "tl", "tr", "uk", "ur", "vi", "zh", "zt"};
  EXPECT_EQ(codes, expected);
  // Full-width parentheses in the Chinese labels.
  EXPECT_EQ(LANGUAGES[1].label, "中文\xEF\xBC\x88简体\xEF\xBC\x89");
  // Both Chinese labels start with 中文（, so the next character decides: 简 (U+7B80) sorts before 繁
  // (U+7E41), which puts zt at index 2.
  EXPECT_EQ(LANGUAGES[2].code, "zt");
}

TEST(Languages, DerivedTables) {
  ASSERT_EQ(LABELS.size(), 51u);
  EXPECT_EQ(LABELS[0], "自动识别");
  ASSERT_EQ(TARGET_LABELS.size(), 50u);
  EXPECT_EQ(std::count(TARGET_LABELS.begin(), TARGET_LABELS.end(), "自动识别"), 0);
  // LABELS is shifted by one because the automatic entry takes index 0; TARGET_LABELS lacks that
  // entry and lines up with the table directly.
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(LABELS[i + 1], LANGUAGES[i].label);
    EXPECT_EQ(TARGET_LABELS[i], LANGUAGES[i].label);
  }
  EXPECT_EQ(SOURCE_CODES.size(), 51u);
  // Iteration has to start with the automatic entry. A container sorted by key would fail here, as
  // 自 (U+81EA) comes after 世 (U+4E16).
  EXPECT_EQ(SOURCE_CODES.begin()->first, "自动识别");
  EXPECT_EQ(SOURCE_CODES.at("自动识别"), "auto");
  EXPECT_EQ(SOURCE_CODES.at("巴西葡萄牙语"), "pb");
  EXPECT_EQ(SOURCE_LABELS.at("auto"), "自动识别");
  EXPECT_EQ(SOURCE_LABELS.at("zt"), "中文（繁体）");
  EXPECT_EQ(CODE_TO_LABEL.size(), 50u);
  EXPECT_EQ(CODE_TO_LABEL.at("zh"), "中文（简体）");
  EXPECT_EQ(CODE_TO_LABEL.at("en"), "英语");
  // Automatic detection can be looked up through SOURCE_LABELS but is absent from this map, so
  // at() throws for it as for an unknown code.
  EXPECT_FALSE(CODE_TO_LABEL.contains("auto"));
  EXPECT_THROW(CODE_TO_LABEL.at("xx"), std::out_of_range);
  for (const auto& [code, lbl] : CODE_TO_LABEL) EXPECT_EQ(SOURCE_CODES.at(lbl), code);
  EXPECT_TRUE(is_chinese("zh"));
  EXPECT_TRUE(is_chinese("zt"));
  EXPECT_FALSE(is_chinese("ja"));
}

TEST(Languages, Label) {
  // A code without a table entry comes back unchanged, including the empty string, and matching is
  // case-sensitive: "EN" stays "EN".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "英语"}, {"zt", "中文（繁体）"}, {"ms", "马来语"}, {"auto", "auto"}, {"xx", "xx"}, {"", ""}, {"EN", "EN"}};
  for (const auto& [code, expected] : cases) EXPECT_EQ(label(code), expected) << code;
}

PairRecord pair(std::string s, std::string t) { return PairRecord{std::move(s), std::move(t), "1.0", "/p"}; }

TEST(Logic, LanguageCodes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(language_codes({pair("zh", "en"), pair("en", "fr")}), (V{"en", "fr", "zh"}));
  EXPECT_EQ(language_codes({}), V{});
  // Empty codes are dropped and repeats merged, whichever side of a pair they come from.
  EXPECT_EQ(language_codes({pair("", "de"), pair("de", ""), pair("de", "de")}), (V{"de"}));
  // Code-point order: upper case before lower case, multi-byte after ASCII.
  EXPECT_EQ(language_codes({pair("é", "b"), pair("B", "a")}), (V{"B", "a", "b", "é"}));
}

TEST(Logic, PairAvailable) {
  const std::vector<PairRecord> one = {pair("en", "de")};
  EXPECT_TRUE(pair_available(one, "en", "de"));
  EXPECT_FALSE(pair_available(one, "de", "en"));
  EXPECT_FALSE(pair_available({}, "en", "de"));
  // A route through a pivot is not a pair.
  EXPECT_FALSE(pair_available({pair("fr", "en"), pair("en", "de")}, "fr", "de"));
  EXPECT_FALSE(pair_available(one, "EN", "de"));
  EXPECT_FALSE(pair_available(one, "en ", "de"));
}

TEST(Logic, CleanTranslation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  hello\nworld  ", "hello\nworld"},
      {"\t\r\n x  y \r\n", "x  y"},
      {"\xC2\xA0你好\xE3\x80\x80", "你好"},  // no-break and ideographic spaces
      {"\x1C\x1F" "a" "\xC2\x85", "a"},
      {"   ", ""},
      {"", ""},
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // not white space
      {" \xFF bad \xED\xA0\x80 ", "\xFF bad \xED\xA0\x80"},  // invalid bytes stay, no crash
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_translation(in), out) << in;
}

TEST(Logic, ClipboardFormats) {
  using F = std::vector<std::uint32_t>;
  // An empty list passes and so does a lone 13; a second entry fails the list even when it is 13
  // again.
  const std::vector<std::pair<F, bool>> cases = {
      {{}, true}, {{13}, true}, {{13, 8}, false}, {{8, 13}, false}, {{13, 13}, false}, {{1}, false}, {{0}, false},
      {{13, 16, 1, 7}, false}};
  for (const auto& [formats, safe] : cases) EXPECT_EQ(clipboard_formats_are_safe(formats), safe) << formats.size();
}

}  // namespace
}  // namespace zemo::desktop
