// Our Chinese-to-pinyin converter: segments runs of characters into the
// phrases of the embedded dictionary (dynamic programming over phrase
// scores), reads each phrase as listed, and reads the remaining single
// characters by a few context rules. Tone marks, citation tones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::desktop::pinyin {

// One unit of the result: a character with its reading(s), or a run of text
// without pinyin (kept as it stands; invalid UTF-8 bytes become U+FFFD).
struct Item {
  std::string text;
  std::vector<std::string> readings;  // tone-marked; empty for text without pinyin
  bool has_pinyin() const { return !readings.empty(); }
};

// Reading of `text` in context. With `heteronyms`, each character item also
// lists its other readings after the one chosen. White space separates
// items and never forms one.
std::vector<Item> convert(std::string_view text, bool heteronyms = false);

// All readings of one character, most common first; empty if it has none.
std::vector<std::string> readings_of(char32_t cp);

// Numbered-tone form of one tone-marked syllable: "yín" -> "yin2", neutral
// "le" -> "le5", "lǜ" -> "lü4". Text that is not pinyin comes back as is.
std::string to_numbered(std::string_view syllable);

// Loads (checks) the embedded data; cheap, and done on first use anyway.
void load();

}  // namespace zemo::desktop::pinyin
