/*
 * Table-driven checks of the reading module, from single code points up to whole texts. The lower
 * steps come first: character classes, the decision whether a text gets a lookup, and the mapping
 * to Simplified. The later tests go through make(), whose result carries the pinyin, the
 * alternative readings and a source note. The tests share no state, so they can run in any order.
 * Malformed UTF-8 is fed in at several steps, since each must cope with it by itself.
 */
#include "desktop/core/reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zemo::desktop;

// Each range is probed at its first and last code point and at the neighbours just outside, so an
// off-by-one in either bound shows up. For example, 0x3400 and 0x4DBF are Han while 0x33FF and
// 0x4DC0 are not.
TEST(Reading, CharacterClassesIncludeTheirBounds) {
  struct Case {
    char32_t cp;
    bool han, kana_or_hangul;
  };
  const Case cases[] = {
      {0x33FF, false, false}, {0x3400, true, false},  {0x4DBF, true, false},  {0x4DC0, false, false},
      {0x4DFF, false, false}, {0x4E00, true, false},  {0x9FFF, true, false},  {0xA000, false, false},
      {0xF8FF, false, false}, {0xF900, true, false},  {0xFAFF, true, false},  {0xFB00, false, false},
      {0x1FFFF, false, false}, {0x20000, true, false}, {0x323AF, true, false}, {0x323B0, false, false},
      {0x303F, false, false}, {0x3040, false, true},  {0x30FF, false, true},  {0x3100, false, false},
      {0xABFF, false, false}, {0xAC00, false, true},  {0xD7AF, false, true},  {0xD7B0, false, false},
      {0x10FF, false, false}, {0x1100, false, true},  {0x11FF, false, true},  {0x1200, false, false},
      {U'a', false, false},
  };
  for (const Case& c : cases) {
    // The cast makes the failure message print the code point as a hex number, which std::hex can
    // only do for integers.
    EXPECT_EQ(is_han(c.cp), c.han) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(_is_kana_or_hangul(c.cp), c.kana_or_hangul) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Reading, ShouldLookupFollowsTheRulesInOrder) {
  struct Case {
    std::string text, source;
    std::optional<std::string> detected;
    bool expected;
  };
  // Read together, the rows fix the order. A text without Han is refused even with source zh. Then
  // a Chinese source accepts and another named source refuses. Under auto, kana or Hangul refuses,
  // a detected zh or zt accepts, and otherwise any letter that is not Han refuses. So "你好 world"
  // passes with detected zh, but not with en or with no detection.
  const std::vector<Case> cases = {
      {"行", "auto", "zh", true},
      {"银行", "auto", "en", true},             // only Han characters
      {"日本語です", "auto", "ja", false},      // kana
      {"漢字", "ja", "ja", false},              // chosen source first
      {"漢字", "ko", std::nullopt, false},
      {"hello", "zh", "zh", false},             // no Han at all
      {"你好 world", "auto", "zh", true},
      {"你好 world", "auto", "en", false},
      {"你好 world", "auto", std::nullopt, false},
      {"你好 world", "auto", "zt", true},
      {"你好 world", "zt", "en", true},
      {"你好，123！", "auto", "en", true},      // digits and punctuation are no letters
      {"한국어 漢字", "auto", "zh", false},     // Hangul
      {"漢字です", "zh", "ja", true},           // a Chinese source wins over kana
      {"Ελληνικά 中", "auto", "en", false},     // Greek letters
      {"中ǅ", "auto", "en", false},             // Lt
      {"中ʰ", "auto", "en", false},             // Lm
      {"", "zh", "zh", false},
      {std::string("中\xFF\xFE"), "auto", "en", true},      // invalid bytes count as non-letters
      {std::string("中\xED\xA0\x80"), "auto", "en", true},  // an encoded lone surrogate too
      {std::string("\xED\xA0\x80"), "zh", "zh", false},
  };
  for (const Case& c : cases) {
    // The view points into the case's own string, which outlives the call; without a detected
    // language it stays empty and is passed on as "none".
    std::optional<std::string_view> d;
    if (c.detected) d = *c.detected;
    EXPECT_EQ(should_lookup(c.text, c.source, d), c.expected) << c.text << " / " << c.source;
  }
}

TEST(Reading, ToSimplifiedMapsTraditionalCharacters) {
  EXPECT_EQ(to_simplified("銀行"), "银行");
  EXPECT_EQ(to_simplified("我們還是朋友"), "我们还是朋友");
  EXPECT_EQ(to_simplified(""), "");
  EXPECT_EQ(to_simplified("银行 abc"), "银行 abc");
  // Characters beyond U+FFFF come back with the Traditional ones mapped.
  EXPECT_EQ(to_simplified("\U00020000銀\U0002A6A5行"), "\U00020000银\U0002A6A5行");
  // Stray bytes survive as they are; the rest is still mapped.
  EXPECT_EQ(to_simplified(std::string("銀\xFF行\xED\xA0\x80")), std::string("银\xFF行\xED\xA0\x80"));
}

TEST(Reading, MakeReadsWordsInContext) {
  struct Case {
    std::string text, pinyin;
  };
  // Many rows come in pairs that give one character different readings, so a table of single
  // characters could not pass: 长 is zhǎng in 长大 but cháng in 长度, and 得 is de in 跑得很快 but děi in
  // 我得走了.
  const std::vector<Case> cases = {
      {"银行", "yín háng"},   {"銀行", "yín háng"},    {"重要", "zhòng yào"}, {"重新", "chóng xīn"},
      {"长大", "zhǎng dà"},   {"长度", "cháng dù"},    {"还钱", "huán qián"}, {"了解", "liǎo jiě"},
      {"好了", "hǎo le"},     {"他还是学生", "tā hái shi xué sheng"},
      {"我不了解他", "wǒ bù liǎo jiě tā"},           {"他跑得很快", "tā pǎo de hěn kuài"},
      {"把书还给我", "bǎ shū huán gěi wǒ"},          {"我明天有空", "wǒ míng tiān yǒu kòng"},
      {"他去理发了", "tā qù lǐ fà le"},              {"朝鲜", "cháo xiǎn"},
      {"她慢慢地走", "tā màn màn de zǒu"},           {"我得走了", "wǒ děi zǒu le"},
      {"一点儿", "yī diǎn r"},                        {"一定不要", "yī dìng bù yào"},  // citation tones
  };
  for (const Case& c : cases) {
    ChineseReading r = make(c.text);
    EXPECT_EQ(r.pinyin(), c.pinyin) << c.text;
    // Every text here has more than one Han character, so no list of alternatives may appear.
    EXPECT_TRUE(r.alternatives().empty()) << c.text;
    EXPECT_EQ(r.source(), SOURCE_NOTE);
  }
}

TEST(Reading, MakeKeepsTextWithoutPinyin) {
  struct Case {
    std::string text, pinyin;
  };
  // Syllables and runs without pinyin are joined by single spaces, and the outer blanks are
  // dropped. "  银行，ATM 123 " gives yín, háng and the run "，ATM 123", whose inner space is kept.
  const std::vector<Case> cases = {
      {"你好 world", "nǐ hǎo world"},
      {"  银行，ATM 123 ", "yín háng ，ATM 123"},  // a run without pinyin is one item
      {"hello", "hello"},
      {"😀中", "😀 zhōng"},
      {"   ", "   "},  // nothing left after trimming: the text itself
      {"", ""},
      {"ㄅ中", "ㄅ zhōng"},
  };
  for (const Case& c : cases) EXPECT_EQ(make(c.text).pinyin(), c.pinyin) << c.text;
}

TEST(Reading, AlternativesOnlyForOneHanCharacter) {
  ChineseReading one = make("行");
  EXPECT_EQ(one.pinyin(), "xíng");
  const auto& alt = one.alternatives();
  EXPECT_NE(std::find(alt.begin(), alt.end(), "xíng"), alt.end());
  EXPECT_NE(std::find(alt.begin(), alt.end(), "háng"), alt.end());
  EXPECT_LE(alt.size(), 8u);
  // Compares every pair once, so a reading listed twice fails wherever the two copies stand.
  for (std::size_t i = 0; i < alt.size(); ++i)
    for (std::size_t j = i + 1; j < alt.size(); ++j) EXPECT_NE(alt[i], alt[j]);

  EXPECT_EQ(make("行！").alternatives(), alt);    // other non-Han characters do not matter
  EXPECT_EQ(make("行 ok").alternatives(), alt);
  EXPECT_FALSE(make("長").alternatives().empty());  // after simplification: 长
  EXPECT_TRUE(make("我").alternatives().empty());   // one reading only
  // The count goes by occurrences, not by distinct characters: the same character twice is already
  // two.
  EXPECT_TRUE(make("行行").alternatives().empty());
  EXPECT_TRUE(make("abc").alternatives().empty());
  // A character with many readings is cut to eight.
  EXPECT_EQ(make("差").alternatives().size(), 7u);
  EXPECT_LE(make("和").alternatives().size(), 8u);
}

TEST(Reading, BadInputNeverCrashes) {
  // The inputs cover bytes that never occur in UTF-8, an overlong NUL, an encoded surrogate pair,
  // a sequence cut off at the end, a real NUL byte and a long run of bare continuation bytes.
  const std::vector<std::string> texts = {
      std::string("\xFF\xFE\xFD"), std::string("银\xC0\x80行"), std::string("\xED\xA0\x80\xED\xB0\x80"),
      std::string("行\xE4\xB8"), std::string(1, '\0') + "行", std::string(3000, '\x80')};
  for (const std::string& t : texts) {
    ChineseReading r = make(t);
    EXPECT_FALSE(r.pinyin().empty());
    (void)should_lookup(t, "auto", "zh");
  }
  // The stray byte becomes U+FFFD in the pinyin, whereas to_simplified keeps it as it is. It also
  // splits the word, so 行 is read alone as xíng and not as háng.
  EXPECT_EQ(make(std::string("银\xFF行")).pinyin(), "yín \xEF\xBF\xBD xíng");
}
