// The Chinese reading of a selected text: whether a text qualifies, the
// Traditional-to-Simplified mapping, and the reading record itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::desktop {

inline constexpr std::string_view SOURCE_NOTE = "离线注音 · 多音字需结合语境";

// Immutable; built only by make().
class ChineseReading {
 public:
  const std::string& pinyin() const { return pinyin_; }
  const std::vector<std::string>& alternatives() const { return alternatives_; }
  const std::string& source() const { return source_; }

 private:
  friend ChineseReading make(std::string_view text);
  ChineseReading(std::string pinyin, std::vector<std::string> alternatives)
      : pinyin_(std::move(pinyin)), alternatives_(std::move(alternatives)), source_(SOURCE_NOTE) {}
  std::string pinyin_;
  std::vector<std::string> alternatives_;
  std::string source_;
};

bool is_han(char32_t cp) noexcept;
bool _is_kana_or_hangul(char32_t cp) noexcept;

// `source`: the chosen source language ("auto" or a code); `detected`: the
// detected code, if any. Invalid UTF-8 bytes count as non-letters.
bool should_lookup(std::string_view text, std::string_view source, std::optional<std::string_view> detected);

// Traditional characters mapped to Simplified ones; the text unchanged when
// no converter is available.
std::string to_simplified(std::string_view text);

ChineseReading make(std::string_view text);

}  // namespace zemo::desktop
