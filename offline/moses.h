// Moses-compatible punctuation normaliser, tokenizer and detokenizer, with
// the toolkit's default settings, created from the language alone. Packages
// that segment with BPE were trained on exactly this tokenisation, so the
// output has to agree token for token, quirks included.
//
// The "text" operations take a whole text and treat it as the scripts treat
// a file: line by line at line feeds, the last line possibly without one.
// Input must be valid UTF-8 (the normaliser alone works on bytes).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zemo {

class MosesPunctNormalizer {
 public:
  explicit MosesPunctNormalizer(std::string lang);
  // Each line is rewritten with its line feed still attached, which some
  // rules see; nothing is added or removed.
  std::string normalize(std::string_view text) const;

 private:
  std::string normalize_line(std::string line) const;
  std::string lang_;
};

class MosesTokenizer {
 public:
  // Uses the non-breaking prefixes of `lang`, or the English ones when the
  // language has none.
  explicit MosesTokenizer(std::string lang);
  // One output line (ending in a line feed) per input line; lines of white
  // space only are copied as they are.
  std::string tokenize(std::string_view text) const;
  // One line without its line feed; tokens joined by single spaces.
  std::string tokenize_line(std::string_view line) const;
  // The tokens of a text, split at white space.
  std::vector<std::string> tokenize_words(std::string_view text) const;

  // 1: never ends a sentence; 2: only before a number. Absent: 0.
  int prefix_value(std::string_view word) const;
  std::size_t prefix_count() const { return prefixes_.size(); }

 private:
  std::string lang_;
  std::unordered_map<std::u32string, int> prefixes_;
};

class MosesDetokenizer {
 public:
  explicit MosesDetokenizer(std::string lang);
  std::string detokenize(std::string_view text) const;
  // One line without its line feed.
  std::string detokenize_line(std::string_view line) const;
  // Tokens joined with single spaces, then detokenised as one line.
  std::string detokenize(const std::vector<std::string>& tokens) const;

 private:
  std::string lang_;
};

// The prefix table the loader builds from one prefix file's text.
std::unordered_map<std::u32string, int> parse_nonbreaking_prefixes(std::string_view file_text);
// The built-in prefix file of a language, empty when there is none.
std::string_view nonbreaking_prefix_file(std::string_view lang);

}  // namespace zemo
