#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "offline/codes.h"
#include "offline/detection.h"
#include "offline/engine.h"
#include "tests/support/support.h"

namespace zemo {
namespace {

namespace dt = detection_testing;

// Installs a stand-in classifier for one test and counts its calls.
struct StubClassifier {
  // The installed function holds `this`, so the stub has to stay alive and in place while it is
  // installed. The atomic member already rules out copying it.
  StubClassifier(std::string code, double p) {
    dt::set_classifier([this, code, p](std::string_view text) {
      ++calls;
      seen = std::string(text);
      return std::pair<std::string, double>{code, p};
    });
  }
  ~StubClassifier() { dt::set_classifier({}); }
  std::atomic<int> calls{0};
  std::string seen;
};

// An empty result means nothing was thrown, so a missing error shows up as a mismatch. Exceptions
// other than ModelError pass through and fail the test.
std::string error_of(std::string_view text, std::string_view fallback) {
  try {
    detect(text, fallback);
  } catch (const ModelError& e) {
    return e.what();
  }
  return "";
}

TEST(Detection, RulesBeforeTheIdentifier) {
  struct Case {
    std::string text, fallback, want;
  };
  const std::vector<Case> cases = {
      {"ひらがなだけ", "en", "ja"},
      {"日本語です", "en", "ja"},
      {"カタカナ", "de", "ja"},
      {"漢字", "en", "zh"},
      {"안녕하세요", "en", "ko"},
      {"\xE1\x84\x80", "en", "ko"},  // a Hangul Jamo
      {"你好 world", "en", "zh"},
      {"한국어와 漢字", "en", "ko"},
      {"hello", "de", "de"},
      {"hello world", "de", "de"},
      {"hello, world!!", "fr", "fr"},
      {"12345 67", "de", "de"},
      {"...", "es", "es"},
      {"hello", "zh-Hans", "zh"},
      {"hello", "no", "nb"},
      {"e-mail", "de", "de"},  // two runs
  };
  for (const auto& c : cases) {
    // "xx" with full confidence appears in no expected result, so a text that slipped past the
    // rules would fail on its answer as well as on the count.
    StubClassifier stub("xx", 1.0);
    EXPECT_EQ(detect(c.text, c.fallback), c.want) << c.text;
    EXPECT_EQ(stub.calls, 0) << c.text;
  }
  // Long English followed by an ideograph: the script rules see the whole text.
  std::string long_text;
  while (utf8::length(long_text) < 7000) long_text += "This is plain English text. ";
  // The ideograph lies beyond the 6000 characters an identifier call receives, so a rule applied
  // to that prefix alone would miss it.
  EXPECT_EQ(detect(long_text + "中", "en"), "zh");
}

TEST(Detection, FallbackAndEmptyTextErrors) {
  EXPECT_EQ(error_of("你好", "auto"), "请选择明确的原文和目标语言。");
  EXPECT_EQ(error_of("", "auto"), "请选择明确的原文和目标语言。");  // the fallback is checked first
  EXPECT_EQ(error_of("", "en"), "请输入需要识别的文字。");
  EXPECT_EQ(error_of(" \t\r\n ", "en"), "请输入需要识别的文字。");
  EXPECT_EQ(error_of("\xE3\x80\x80\xC2\xA0", "en"), "请输入需要识别的文字。");  // U+3000, U+00A0
}

TEST(Detection, ThresholdAndCodeNormalisation) {
  struct Case {
    std::string code;
    double p;
    std::string want;
  };
  // The threshold includes its own value: 0.7 keeps "fr", while 0.69 gives the fallback "de".
  const std::vector<Case> cases = {
      {"fr", 0.7, "fr"}, {"fr", 0.69, "de"}, {"fr", 0.0, "de"}, {"no", 0.9, "nb"}, {"nn", 0.7, "nb"},
      {"nb", 1.0, "nb"},
  };
  for (const auto& c : cases) {
    StubClassifier stub(c.code, c.p);
    EXPECT_EQ(detect("three ascii words", "de"), c.want) << c.code << " " << c.p;
    EXPECT_EQ(stub.calls, 1);
  }
  {
    // One accented Latin word is not all ASCII: it goes to the identifier.
    StubClassifier stub("fr", 0.95);
    EXPECT_EQ(detect("café", "en"), "fr");
    EXPECT_EQ(stub.calls, 1);
  }
  {
    // Only the first 6000 characters reach the identifier.
    StubClassifier stub("ru", 0.99);
    std::string text;
    while (utf8::length(text) < 9000) text += "Привет мир. ";
    EXPECT_EQ(detect(text, "en"), "ru");
    // The limit counts characters, not bytes: 500 repeats of the 12-character phrase make 6000
    // characters but 10500 bytes.
    EXPECT_EQ(utf8::length(stub.seen), 6000u);
    EXPECT_EQ(stub.seen, std::string(utf8::prefix(text, 6000)));
  }
}

TEST(Detection, EngineHandsOnAndIdentifierIsLazy) {
  zemo::test::TempDir dir;
  ZemoEngine engine(dir.path());
  // An earlier test in the same process may already have built the identifier, so laziness can be
  // checked only if it was still unbuilt here.
  const bool fresh = !dt::identifier_built();
  EXPECT_EQ(engine.detect("漢字"), "zh");
  EXPECT_EQ(engine.detect("two words", "it"), "it");
  EXPECT_THROW(engine.detect("  "), ModelError);
  EXPECT_THROW(engine.detect("hello", "auto"), ModelError);
  if (fresh) EXPECT_FALSE(dt::identifier_built());  // rules alone never load the model
  EXPECT_EQ(engine.detect("The weather is very nice today, so we are going for a long walk in the park."), "en");
  EXPECT_EQ(engine.detect("Der Zug nach Berlin hat heute leider zwanzig Minuten Verspätung.", "en"), "de");
  EXPECT_TRUE(dt::identifier_built());
  // Garbled bytes: an answer, never a crash.
  const std::string garbage("\xFF\xFE\x00\xC0\x80 abc def ghi", 17);
  // The length 17 (5 odd bytes and 12 ASCII ones) is passed explicitly because the string would
  // otherwise end at its NUL.
  EXPECT_NO_THROW(engine.detect(garbage, "en"));
}

TEST(Detection, ConcurrentCallersShareOneIdentifier) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Le petit déjeuner est servi à partir de sept heures dans la salle.", "fr"},
      {"Il treno per Roma parte dal binario tre tra dieci minuti.", "it"},
      {"We will meet again next week to discuss the remaining questions.", "en"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Threads start at different texts, so different languages are in progress at once.
        // Mismatches go into an atomic and are asserted after the joins.
        const auto& [text, want] = texts[(t + i) % texts.size()];
        if (detect(text, "en") != want) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zemo
