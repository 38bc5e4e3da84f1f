/*
 * Checks, decodes, cuts and builds UTF-8 around one strict decoder, seq_len. next wraps it and
 * still moves on after a bad byte, so the loops that count, cut and strip end on any input.
 * Positions are byte offsets while counts are code points, and offset_of turns the second into the
 * first for prefix and substr.
 */
#include "common/utf8.h"

namespace zemo::utf8 {

namespace {

// Returns the length of the well-formed sequence at s[i], or 0.
std::size_t seq_len(std::string_view s, std::size_t i, char32_t* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // Smallest code point that needs this length. A lower result is an overlong form: C0 80 decodes
  // to 0, below 0x80, and is refused.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2; cp = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3; cp = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4; cp = c & 0x07; min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
    return 0;
  }
  // Must come before the loop, which reads up to p[i + len - 1].
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char d = p[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 AD gives 4, then 0x138, then 0x4E2D.
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

std::size_t first_invalid(std::string_view s) noexcept {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t l = seq_len(s, i, &cp);
    if (l == 0) return i;
    i += l;
  }
  return std::string_view::npos;
}

bool valid(std::string_view s) noexcept { return first_invalid(s) == std::string_view::npos; }

void require_valid(std::string_view s) {
  if (!valid(s)) throw Utf8Error("输入不是有效的 UTF-8 文本。");
}

// Needs i < s.size(), since the first byte is read without a check.
char32_t next(std::string_view s, std::size_t& i) noexcept {
  char32_t cp;
  std::size_t l = seq_len(s, i, &cp);
  if (l == 0) {
    // One byte only, so that a good character right after a bad byte is still found.
    ++i;
    return 0xFFFD;
  }
  i += l;
  return cp;
}

std::size_t length(std::string_view s) noexcept {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

void append(std::string& out, char32_t cp) {
  // Only surrogates are replaced here; the range check is left to the function called next.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  append_keeping_surrogates(out, cp);
}

void append_keeping_surrogates(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF) cp = 0xFFFD;
  // The limits mirror the minimums in seq_len: U+20AC takes the three-byte branch and becomes E2
  // 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

std::string encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // An upper bound, as each code point uses at least one byte.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next(s, i));
  return out;
}

std::size_t offset_of(std::string_view s, std::size_t count) noexcept {
  std::size_t i = 0;
  while (count > 0 && i < s.size()) {
    next(s, i);
    --count;
  }
  return i;
}

std::string_view prefix(std::string_view s, std::size_t count) noexcept {
  return s.substr(0, offset_of(s, count));
}

std::string_view substr(std::string_view s, std::size_t start, std::size_t count) noexcept {
  // A start past the end gives s.size(), which string_view::substr accepts without throwing, so
  // the result is empty.
  std::size_t b = offset_of(s, start);
  std::string_view rest = s.substr(b);
  if (count == std::string_view::npos) return rest;
  return rest.substr(0, offset_of(rest, count));
}

bool is_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view lstrip(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes on a copy, so that i stays at the start of the first character that is not a space.
    std::size_t j = i;
    if (!is_space(next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) noexcept {
  // Walk forward remembering where the trailing run of spaces begins.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    // next has already advanced i, so end lands just past the character: "a b  " sets it to 1,
    // then 3. Text of spaces alone leaves it at 0.
    char32_t c = next(s, i);
    if (!is_space(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

}  // namespace zemo::utf8
