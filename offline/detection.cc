/*
 * Picks a language in stages, each one reached only if the earlier ones gave no answer: script
 * ranges, then a word count for plain ASCII, then the shared identifier. Only the last stage takes
 * g_lock, and the identifier is built on its first use there.
 */
#include "offline/detection.h"

#include <memory>
#include <mutex>

#include "common/utf8.h"
#include "langid/identifier.h"
#include "offline/codes.h"
#include "offline/engine.h"

namespace zemo {

namespace {

constexpr const char* kEmptyTextMessage = "请输入需要识别的文字。";

// Guards the creation and every use of the shared identifier.
std::mutex g_lock;
std::unique_ptr<langid::LanguageIdentifier> g_identifier;
detection_testing::Classifier g_test_classifier;

std::pair<std::string, double> classify_locked(std::string_view text) {
  // A test classifier takes precedence and leaves the identifier unbuilt.
  if (g_test_classifier) return g_test_classifier(text);
  if (!g_identifier) {
    // A failure leaves the identifier absent; the next call tries again.
    g_identifier = std::make_unique<langid::LanguageIdentifier>(
        langid::LanguageIdentifier::from_modelstring(langid::model(), /*norm_probs=*/true));
  }
  return g_identifier->classify(text);
}

bool is_space_only(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (!utf8::is_space(utf8::next(text, i))) return false;
  return true;
}

}  // namespace

std::string detect(std::string_view text, std::string_view fallback_code) {
  const std::string fallback = code(fallback_code);
  if (is_space_only(text)) throw ModelError(kEmptyTextMessage);

  bool kana = false, hangul = false, han = false;
  // Scans the whole text before deciding, because Japanese mixes Han characters with kana: a
  // single kana anywhere gives "ja", even after many Han characters.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::next(text, i);
    kana |= cp >= 0x3040 && cp <= 0x30FF;
    hangul |= (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF);
    han |= cp >= 0x4E00 && cp <= 0x9FFF;
  }
  if (kana) return "ja";
  if (hangul) return "ko";
  if (han) return "zh";

  bool ascii = true;
  int runs = 0;
  bool in_run = false;
  for (unsigned char b : text) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    // Counts unbroken stretches of ASCII letters. "Hello world" has 2 and gets the fallback;
    // "Don't go" has 3 (Don, t, go) and goes on to the identifier; digits alone have 0.
    if (letter && !in_run) ++runs;
    in_run = letter;
  }
  if (ascii && runs <= 2) return fallback;

  std::pair<std::string, double> result;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    result = classify_locked(utf8::prefix(text, DETECT_MAX_CHARS));
  }
  // A confidence of exactly 0.7 is accepted. code() also maps the answer, so "no" becomes "nb".
  if (result.second >= DETECT_THRESHOLD) return code(result.first);
  return fallback;
}

std::string ZemoEngine::detect(std::string_view text, std::string_view fallback) {
  return zemo::detect(text, fallback);
}

namespace detection_testing {

void set_classifier(Classifier classifier) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_test_classifier = std::move(classifier);
}

bool identifier_built() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_identifier != nullptr;
}

}  // namespace detection_testing

}  // namespace zemo
