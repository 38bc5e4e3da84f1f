// UTF-8 helpers shared by every library. Wherever the product counts
// "characters" it means Unicode code points; count, cut and validate here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::utf8 {

// Raised for bytes that are not well-formed UTF-8 (overlong forms,
// surrogates, code points above U+10FFFF, truncated sequences).
class Utf8Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `s` is well-formed UTF-8.
bool valid(std::string_view s) noexcept;
// Throws Utf8Error("输入不是有效的 UTF-8 文本。") unless valid.
void require_valid(std::string_view s);
// Byte offset of the first invalid sequence, or npos.
std::size_t first_invalid(std::string_view s) noexcept;

// Decodes the code point at s[i] and advances i. Invalid bytes decode to
// U+FFFD and advance by one byte, so callers never loop forever.
char32_t next(std::string_view s, std::size_t& i) noexcept;

// Number of code points (invalid bytes count one each).
std::size_t length(std::string_view s) noexcept;

// Appends the UTF-8 form of cp (surrogates and out-of-range become U+FFFD).
void append(std::string& out, char32_t cp);
// As append, but a lone surrogate keeps its three-byte form, so that text
// given as code points and the same bytes given directly agree.
void append_keeping_surrogates(std::string& out, char32_t cp);
std::string encode(char32_t cp);
std::string encode(const std::u32string& s);
std::u32string decode(std::string_view s);

// Byte offset of the code point with index `count` (or s.size()).
std::size_t offset_of(std::string_view s, std::size_t count) noexcept;
// The first `count` code points.
std::string_view prefix(std::string_view s, std::size_t count) noexcept;
// Code points [start, start+count).
std::string_view substr(std::string_view s, std::size_t start,
                        std::size_t count = std::string_view::npos) noexcept;

// Python's str.isspace() set: the characters that str.strip()/split() treat
// as white space.
bool is_space(char32_t cp) noexcept;
// Strips white space (is_space) at both ends.
std::string_view strip(std::string_view s) noexcept;
std::string_view lstrip(std::string_view s) noexcept;
std::string_view rstrip(std::string_view s) noexcept;

}  // namespace zemo::utf8
