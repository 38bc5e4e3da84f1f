/*
 * Decides whether a selected text gets a Chinese reading, and builds that reading. should_lookup()
 * is a test of its own that make() does not repeat, so a caller has to ask first. make() maps the
 * text to Simplified characters, turns that into pinyin items and joins them with spaces. The
 * functions keep no state between calls.
 */
#include "desktop/core/reading.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/simplified.h"
#include "common/utf8.h"
#include "desktop/core/pinyin.h"

namespace zemo::desktop {

bool is_han(char32_t cp) noexcept {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x323AF);
}

// Half-width katakana (U+FF66 and up) lie outside these ranges; should_lookup() then sees them as
// letters that are not Han.
bool _is_kana_or_hangul(char32_t cp) noexcept {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF);
}

namespace {

// Lu, Ll, Lt, Lm, Lo. Invalid bytes arrive here as U+FFFD, a symbol.
bool is_letter(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0; }

}  // namespace

// The order matters: a chosen "zh" or "zt" wins even over kana in the text, and only an undecided
// source looks at the script. With "auto", "你好 123" qualifies by itself, while "你好 OK" has Latin
// letters and needs a detected code starting with 'z'.
bool should_lookup(std::string_view text, std::string_view source, std::optional<std::string_view> detected) {
  std::u32string cps = utf8::decode(text);
  if (std::none_of(cps.begin(), cps.end(), is_han)) return false;
  if (source == "zh" || source == "zt") return true;
  if (source == "ja" || source == "ko") return false;
  if (std::any_of(cps.begin(), cps.end(), _is_kana_or_hangul)) return false;
  if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return is_han(c) || !is_letter(c); })) return true;
  return detected && !detected->empty() && (*detected)[0] == 'z';
}

std::string to_simplified(std::string_view text) {
  if (text.empty()) return std::string(text);
  // Only well-formed pieces go to the converter; stray bytes stay as they are.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The offset is relative to the substring, hence `i + bad` below.
    std::size_t bad = utf8::first_invalid(text.substr(i));
    std::size_t good_end = bad == std::string_view::npos ? text.size() : i + bad;
    if (good_end > i) {
      std::optional<std::string> piece = platform::simplified_chinese(text.substr(i, good_end - i));
      // One failed piece gives back the whole original, so a text is never half converted.
      if (!piece) return std::string(text);
      out += *piece;
    }
    if (good_end >= text.size()) break;
    std::size_t k = good_end;
    utf8::next(text, k);  // advances past one invalid byte
    out.append(text.substr(good_end, k - good_end));
    i = k;
  }
  return out;
}

ChineseReading make(std::string_view text) {
  std::string simplified = to_simplified(text);
  std::vector<pinyin::Item> items = pinyin::convert(simplified);
  std::string joined;
  for (const pinyin::Item& item : items) {
    std::string_view taken = utf8::strip(item.has_pinyin() ? item.readings.front() : item.text);
    if (taken.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += taken;
  }
  // When no item leaves visible text, the original stands in for the reading.
  if (joined.empty()) joined = std::string(text);

  std::vector<std::string> alternatives;
  std::u32string cps = utf8::decode(simplified);
  std::vector<char32_t> han;
  for (char32_t c : cps)
    if (is_han(c)) han.push_back(c);
  // Alternatives are given for a lone Han character only, counted after simplification;
  // punctuation beside it does not matter. Repeated readings are dropped and the list stops at
  // eight.
  if (han.size() == 1) {
    std::vector<std::string> all = pinyin::readings_of(han[0]);
    if (all.size() > 1) {
      for (std::string& r : all) {
        if (std::find(alternatives.begin(), alternatives.end(), r) == alternatives.end())
          alternatives.push_back(std::move(r));
        if (alternatives.size() == 8) break;
      }
    }
  }
  return ChineseReading(std::move(joined), std::move(alternatives));
}

}  // namespace zemo::desktop
