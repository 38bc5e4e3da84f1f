/*
 * Normalises punctuation, splits text into Moses tokens and joins tokens back into text, one line
 * at a time. The normaliser rewrites raw UTF-8 bytes, the tokenizer works on decoded code points
 * and escapes special characters at the end, and the detokenizer undoes the escapes and decides
 * token by token where a space belongs. Each is a chain of passes in which a later rule relies on
 * what an earlier one left, so their order is part of the result. The language is fixed at
 * construction and picks the rules; the work methods are const and keep no state between calls.
 */
#include "offline/moses.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/utf8.h"

namespace zemo {

namespace {

// ---- character classes (the Perl names the rules were written with) ----

bool is_alpha(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_alnum(char32_t c) { return is_alpha(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
// Wider than decimal digits: letter-like and other numbers such as ½ count too. The comma and
// apostrophe rules use this, is_alnum does not.
bool is_n(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_lower(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_ll(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER; }
bool is_sc(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL; }
// The control codes 0x1C to 0x1F are not in the list; tokenize_line removes them instead of
// turning them into spaces.
bool is_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// Covers kana and Hangul as well as Han. The detokenizer therefore needs its own exception for
// Korean, which is written with spaces.
bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xA840 && c <= 0xA87F) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF65 && c <= 0xFFDC) || (c >= 0x20000 && c <= 0x2FFFF);
}
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// ---- byte helpers (the normaliser knows no UTF-8) ----

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  for (std::size_t p; (p = s.find(from, i)) != std::string::npos; i = p + from.size()) {
    out.append(s, i, p - i);
    out.append(to);
  }
  out.append(s, i, std::string::npos);
  s.swap(out);
}

void squeeze_spaces(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only U+0020 is squeezed; tabs and no-break spaces stay.
    if (s[i] == ' ' && !out.empty() && out.back() == ' ' && i > 0 && s[i - 1] == ' ') continue;
    out.push_back(s[i]);
  }
  s.swap(out);
}

bool byte_digit(char c) { return c >= '0' && c <= '9'; }
bool byte_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool byte_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// left + middle + right → replacement, where left/right are single bytes
// matched by a predicate and consumed (non-overlapping, left to right).
template <class L, class R>
void replace_between(std::string& s, L left, std::string_view middle, R right, std::string_view mid_to) {
  if (s.find(middle) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Both neighbours are consumed, so the right one can't be the left one of the next match: with
    // "." between digits, 1_2_3 (with _ for the middle) becomes 1.2_3. The compare is valid on the
    // last byte too, as a start equal to the size is allowed.
    if (left(s[i]) && s.compare(i + 1, middle.size(), middle) == 0 && i + 1 + middle.size() < s.size() &&
        right(s[i + 1 + middle.size()])) {
      out.push_back(s[i]);
      out.append(mid_to);
      out.push_back(s[i + 1 + middle.size()]);
      i += middle.size() + 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  s.swap(out);
}

const std::string kNbsp = "\xC2\xA0";

// ---- code-point helpers ----

std::u32string to32(std::string_view s) { return utf8::decode(s); }
std::string to8(const std::u32string& s) { return utf8::encode(s); }

void replace_all32(std::u32string& s, std::u32string_view from, std::u32string_view to) {
  if (s.find(from) == std::u32string::npos) return;
  std::u32string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  for (std::size_t p; (p = s.find(from, i)) != std::u32string::npos; i = p + from.size()) {
    out.append(s, i, p - i);
    out.append(to);
  }
  out.append(s, i, std::u32string::npos);
  s.swap(out);
}

void squeeze32(std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c == U' ' && !out.empty() && out.back() == U' ') continue;
    out.push_back(c);
  }
  s.swap(out);
}

// One space at each end is enough when squeeze32 has run before.
void trim_one_space32(std::u32string& s) {
  if (!s.empty() && s.front() == U' ') s.erase(0, 1);
  if (!s.empty() && s.back() == U' ') s.pop_back();
}

// X ' Y → replacement, three code points consumed per match.
template <class L, class R>
void apostrophe_pass(std::u32string& s, L left, R right, std::u32string_view mid) {
  if (s.find(U'\'') == std::u32string::npos) return;
  std::u32string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    // Needs a code point on both sides, so an apostrophe that opens or ends the text is left as it
    // is. Matches do not overlap: a'b'c with " '" becomes a 'b'c.
    if (i + 2 < s.size() && s[i + 1] == U'\'' && left(s[i]) && right(s[i + 2])) {
      out.push_back(s[i]);
      out.append(mid);
      out.push_back(s[i + 2]);
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  s.swap(out);
}

// Splits at single `sep` characters; leading empty fields stay, trailing
// ones go (Perl's split).
template <class S, class C>
std::vector<S> perl_split(const S& s, C sep) {
  std::vector<S> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == S::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// True for an empty line, so blank lines are copied by the callers and not processed.
bool all_ws(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_ws(utf8::next(line, i))) return false;
  }
  return true;
}

// Calls f(line, has_lf) for each line of a text.
template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t i = 0;
  // A final line feed does not start another line: "a\n" gives one call, and an empty text gives
  // none.
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      f(text.substr(i), false);
      return;
    }
    f(text.substr(i, nl - i), true);
    i = nl + 1;
  }
}

char32_t first_cp(std::string_view s) {
  std::size_t i = 0;
  return s.empty() ? 0 : utf8::next(s, i);
}
char32_t last_cp(std::string_view s) {
  if (s.empty()) return 0;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return utf8::next(s, i);
}

template <class P>
bool all_of_cps(std::string_view s, P pred) {
  // False for an empty text, so the empty tokens that perl_split can return match no character
  // class in the detokenizer.
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size())
    if (!pred(utf8::next(s, i))) return false;
  return true;
}

bool ascii_digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The whole word must be a base, then an optional possessive, then an optional clitic. All
// combinations are tried: "ssakin" passes as "ssa" + "" + "kin", while "ssax" fails because the x
// is left over.
bool finnish_case_ending(std::string_view w) {
  static const char* const bases[] = {
      "N",   "n",   "A",   "a",   "Ä",   "ä",   "ssa", "Ssa", "ssä", "Ssä", "sta", "stä", "Sta",  "Stä",
      "hun", "Hun", "hyn", "Hyn", "han", "Han", "hän", "Hän", "hön", "Hön", "un",  "Un",  "yn",   "Yn",
      "an",  "An",  "än",  "Än",  "ön",  "Ön",  "seen", "Seen", "lla", "Lla", "llä", "Llä", "lta", "Lta",
      "ltä", "Ltä", "lle", "Lle", "ksi", "Ksi", "kse", "Kse", "tta", "Tta", "ine", "Ine"};
  static const char* const possessive[] = {"", "ni", "si", "mme", "nne", "nsa"};
  static const char* const clitic[] = {"", "ko", "kö", "han", "hän", "pa", "pä", "kaan", "kään", "kin"};
  for (const char* b : bases) {
    std::string_view bv(b);
    if (w.substr(0, bv.size()) != bv) continue;
    std::string_view r1 = w.substr(bv.size());
    for (const char* p : possessive) {
      std::string_view pv(p);
      if (r1.substr(0, pv.size()) != pv) continue;
      std::string_view r2 = r1.substr(pv.size());
      for (const char* c : clitic)
        if (r2 == c) return true;
    }
  }
  return false;
}

std::string lower_case(std::string_view s) {
  std::u32string u = to32(s);
  // One code point maps to one code point, whatever the context.
  for (auto& c : u) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return to8(u);
}

}  // namespace

// ======================= punctuation normaliser =======================

MosesPunctNormalizer::MosesPunctNormalizer(std::string lang) : lang_(std::move(lang)) {}

std::string MosesPunctNormalizer::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 16);
  for_each_line(text, [&](std::string_view line, bool lf) {
    std::string l(line);
    // The line feed stays in the line because the rules can see it. In German, end." plus a line
    // feed becomes end". plus a line feed, while the same text without one has nothing after the
    // quote and stays as it is.
    if (lf) l.push_back('\n');
    out += normalize_line(std::move(l));
  });
  return out;
}

std::string MosesPunctNormalizer::normalize_line(std::string s) const {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  // Brackets first get space on the outside and then lose what is too much: a(b),c becomes a (b)
  // ,c here, and the next pass makes it a (b),c.
  replace_all(s, "(", " (");
  replace_all(s, ")", ") ");
  squeeze_spaces(s);
  {
    // ") " before . ! : ? ; , loses its space.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ')' && i + 2 < s.size() && s[i + 1] == ' ' &&
          std::string_view(".!:?;,").find(s[i + 2]) != std::string_view::npos) {
        out.push_back(')');
        out.push_back(s[i + 2]);
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    s.swap(out);
  }
  replace_all(s, "( ", "(");
  replace_all(s, " )", ")");
  {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // "50 %" becomes "50%"; only a plain space right after an ASCII digit counts.
      if (byte_digit(s[i]) && i + 2 < s.size() && s[i + 1] == ' ' && s[i + 2] == '%') {
        out.push_back(s[i]);
        out.push_back('%');
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    s.swap(out);
  }
  replace_all(s, " :", ":");
  replace_all(s, " ;", ";");
  // Comes before the '' rule, so a pair of backquotes also ends up as a double quote.
  replace_all(s, "`", "'");
  replace_all(s, "''", " \" ");
  replace_all(s, "\xE2\x80\x9E", "\"");
  replace_all(s, "\xE2\x80\x9C", "\"");
  replace_all(s, "\xE2\x80\x9D", "\"");
  replace_all(s, "\xE2\x80\x93", "-");
  replace_all(s, "\xE2\x80\x94", " - ");
  squeeze_spaces(s);
  replace_all(s, "\xC2\xB4", "'");
  // Must run before the general rules below, which turn any ’ still left into a double quote:
  // don’t becomes don't here, with an ASCII letter on each side.
  replace_between(s, byte_letter, "\xE2\x80\x98", byte_letter, "'");
  replace_between(s, byte_letter, "\xE2\x80\x99", byte_letter, "'");
  replace_all(s, "\xE2\x80\x98", "'");
  replace_all(s, "\xE2\x80\x9A", "'");
  replace_all(s, "\xE2\x80\x99", "\"");
  // Catches the pairs that the rules just above created, such as ‘‘, this time without adding
  // spaces.
  replace_all(s, "''", "\"");
  replace_all(s, "\xC2\xB4\xC2\xB4", "\"");
  replace_all(s, "\xE2\x80\xA6", "...");
  // Guillemets with no-break spaces.
  replace_all(s, kNbsp + "\xC2\xAB" + kNbsp, " \"");
  // The forms with more no-break spaces go first. If the bare guillemet were replaced earlier, the
  // space beside it would be left in the text.
  replace_all(s, "\xC2\xAB" + kNbsp, "\"");
  replace_all(s, "\xC2\xAB", "\"");
  replace_all(s, kNbsp + "\xC2\xBB" + kNbsp, "\" ");
  replace_all(s, kNbsp + "\xC2\xBB", "\"");
  replace_all(s, "\xC2\xBB", "\"");
  // No-break spaces as pseudo-spaces.
  replace_all(s, kNbsp + "%", "%");
  replace_all(s, "n\xC2\xBA" + kNbsp, "n\xC2\xBA ");
  replace_all(s, kNbsp + ":", ":");
  replace_all(s, kNbsp + "\xC2\xBA" "C", " \xC2\xBA" "C");
  replace_all(s, kNbsp + "cm", " cm");
  replace_all(s, kNbsp + "?", "?");
  replace_all(s, kNbsp + "!", "!");
  replace_all(s, kNbsp + ";", ";");
  replace_all(s, "," + kNbsp, ", ");
  // Several rules above put a plain space where one may already stand.
  squeeze_spaces(s);

  if (lang_ == "en") {
    // "word", → "word,"  (runs of , and . move inside the quote)
    std::string out;
    // "yes", becomes "yes," and a run such as ",. moves as a whole.
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == '"' && i + 1 < s.size() && (s[i + 1] == ',' || s[i + 1] == '.')) {
        std::size_t j = i + 1;
        while (j < s.size() && (s[j] == ',' || s[j] == '.')) ++j;
        out.append(s, i + 1, j - i - 1);
        out.push_back('"');
        i = j;
      } else {
        out.push_back(s[i++]);
      }
    }
    s.swap(out);
  } else if (lang_ == "cs" || lang_ == "cz") {
  } else {
    replace_all(s, ",\"", "\",");
    // Periods then a quote then anything but "<" (after optional white
    // space): the quote moves before the periods.
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '.') {
        std::size_t j = i;
        while (j < s.size() && s[j] == '.') ++j;
        if (j < s.size() && s[j] == '"') {
          // In end." Next the scan stops at N, and the result is end". Next. The character after
          // the white space is consumed, so it can't start the next match. For a multi-byte
          // character that is just its first byte; the others are copied by the loop unchanged.
          std::size_t k = j + 1;
          while (k < s.size() && byte_space(s[k])) ++k;
          std::size_t end = 0;
          if (k < s.size() && s[k] != '<')
            end = k + 1;
          else if (k > j + 1)
            end = k;  // the last white space stands in for the one character
          if (end) {
            out.push_back('"');
            out.append(s, i, j - i);
            out.append(s, j + 1, end - j - 1);
            i = end;
            continue;
          }
        }
        out.append(s, i, j - i);
        i = j;
        continue;
      }
      out.push_back(s[i++]);
    }
    s.swap(out);
  }

  // A no-break space between digits is read as a group separator: "1 000" with such a space
  // becomes "1,000" for these languages and "1.000" for the others. Both digits are consumed, but
  // groups of three still give "1,000,000".
  const bool comma = lang_ == "de" || lang_ == "es" || lang_ == "cz" || lang_ == "cs" || lang_ == "fr";
  replace_between(s, byte_digit, kNbsp, byte_digit, comma ? "," : ".");
  return s;
}

// ============================== tokenizer ==============================

std::unordered_map<std::u32string, int> parse_nonbreaking_prefixes(std::string_view file_text) {
  static const std::u32string marker = U"#NUMERIC_ONLY#";
  std::unordered_map<std::u32string, int> table;
  std::size_t i = 0;
  while (i <= file_text.size()) {
    std::size_t nl = file_text.find('\n', i);
    std::string_view raw = file_text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    // The value past the end stops the loop when the last line has no line feed. A file that ends
    // in one yields an extra empty line, which is skipped below.
    i = nl == std::string_view::npos ? file_text.size() + 1 : nl + 1;
    // A lone "0" goes too, as Perl counts that string as false.
    if (raw.empty() || raw == "0" || raw.front() == '#') continue;
    std::u32string item = to32(raw);
    // "(.*)\s+#NUMERIC_ONLY#": the key ends before the last white space
    // that directly precedes a marker.
    bool numeric = false;
    for (std::size_t p = item.rfind(marker); p != std::u32string::npos && p > 0;
         p = item.rfind(marker, p - 1)) {
      if (is_ws(item[p - 1])) {
        // In "No #NUMERIC_ONLY#" the marker starts at 3, item[2] is the space, and the key is the
        // first two characters. Value 2 means the period is kept only before a digit, value 1 that
        // it is kept before any following word.
        table[item.substr(0, p - 1)] = 2;
        numeric = true;
        break;
      }
      if (p == 0) break;
    }
    if (!numeric) table[item] = 1;
  }
  return table;
}

MosesTokenizer::MosesTokenizer(std::string lang) : lang_(std::move(lang)) {
  std::string_view file = nonbreaking_prefix_file(lang_);
  // Only the prefix list falls back to English; `lang_` keeps its value and still selects the
  // other rules.
  if (file.empty()) file = nonbreaking_prefix_file("en");
  prefixes_ = parse_nonbreaking_prefixes(file);
}

int MosesTokenizer::prefix_value(std::string_view word) const {
  auto it = prefixes_.find(to32(word));
  return it == prefixes_.end() ? 0 : it->second;
}

std::string MosesTokenizer::tokenize(std::string_view text) const {
  std::string out;
  for_each_line(text, [&](std::string_view line, bool lf) {
    // Blank lines pass unchanged, with a line feed only if they had one. Any other line gets one
    // even at the end of the text, so "a" gives "a\n".
    if (all_ws(line)) {
      out.append(line);
      if (lf) out.push_back('\n');
    } else {
      out += tokenize_line(line);
      out.push_back('\n');
    }
  });
  return out;
}

// Splits the finished text at white space, which also removes the final line feed and any trailing
// space. The words keep their escapes, such as &apos;.
std::vector<std::string> MosesTokenizer::tokenize_words(std::string_view text) const {
  std::vector<std::string> words;
  std::u32string t = to32(tokenize(text));
  std::u32string w;
  for (char32_t c : t) {
    if (is_ws(c)) {
      if (!w.empty()) words.push_back(to8(w));
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  if (!w.empty()) words.push_back(to8(w));
  return words;
}

std::string MosesTokenizer::tokenize_line(std::string_view line) const {
  std::u32string s;
  s.reserve(line.size() + 2);
  s.push_back(U' ');
  s += to32(line);
  s.push_back(U' ');

  // White space runs become one space, then control characters go.
  {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      if (is_ws(s[i])) {
        while (i < s.size() && is_ws(s[i])) ++i;
        out.push_back(U' ');
      } else {
        out.push_back(s[i++]);
      }
    }
    // Tabs and other white-space controls are already spaces by now, so this removes just the
    // rest. It can bring two spaces together, hence the squeeze that follows.
    out.erase(std::remove_if(out.begin(), out.end(), [](char32_t c) { return c <= 0x1F; }), out.end());
    s.swap(out);
  }
  squeeze32(s);
  trim_one_space32(s);

  // Every "other" character becomes a token of its own.
  {
    const bool colon_rule = lang_ == "fi" || lang_ == "sv";
    const bool ca = lang_ == "ca";
    const bool tdt = lang_ == "tdt";
    std::u32string out;
    out.reserve(s.size() * 2);
    for (char32_t c : s) {
      // Period, apostrophe and comma stay attached because later passes judge them by their
      // neighbours; "a+b" is already split into "a + b" here.
      bool keep = is_alnum(c) || is_ws(c) || c == U'.' || c == U'\'' || c == U'`' || c == U',' || c == U'-' ||
                  (colon_rule && c == U':') || (ca && (c == 0xC2 || c == 0xB7));
      if (keep) {
        out.push_back(c);
      } else {
        out.push_back(U' ');
        out.push_back(c);
        out.push_back(U' ');
      }
    }
    s.swap(out);
    // The kept character (or, in Catalan, the two-character sequence the
    // rule was accidentally written as) is split unless a lower-case
    // letter follows.
    std::u32string seq = colon_rule ? U":" : ca ? U"\u00C2\u00B7" : tdt ? U"'" : U"";
    if (!seq.empty() && s.find(seq) != std::u32string::npos) {
      std::u32string o;
      for (std::size_t i = 0; i < s.size();) {
        // In Finnish "EU:n" stays whole, because the n is a lower-case letter, while the colon of
        // "EU:" becomes a token.
        if (s.compare(i, seq.size(), seq) == 0 && (i + seq.size() >= s.size() || !is_ll(s[i + seq.size()]))) {
          o.push_back(U' ');
          o += seq;
          o.push_back(U' ');
          i += seq.size();
        } else {
          o.push_back(s[i++]);
        }
      }
      s.swap(o);
    }
  }

  // Runs of periods hide behind a placeholder word until the end.
  {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == U'.' && i + 1 < s.size() && s[i + 1] == U'.') {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] == U'.') ++j;
        // The letters keep the run safe from the final-period pass, which looks for words that end
        // in a period. One period of the run is absorbed in the word, and the others follow it:
        // "wait..." becomes "wait DOTMULTI..".
        out += U" DOTMULTI";
        out.append(s, i + 1, j - i - 1);
        i = j;
      } else {
        out.push_back(s[i++]);
      }
    }
    s.swap(out);
    static const std::u32string dm = U"DOTMULTI.";
    // Each round turns one more period into a leading DOT, so "DOTMULTI.." ends as
    // "DOTDOTDOTMULTI". Where the run stops and text follows, a space is added: "a..b" becomes "a
    // DOTDOTMULTI b".
    while (s.find(dm) != std::u32string::npos) {
      std::u32string o;
      std::size_t i = 0;
      for (std::size_t p; (p = s.find(dm, i)) != std::u32string::npos;) {
        if (p + dm.size() < s.size() && s[p + dm.size()] != U'.') {
          o.append(s, i, p - i);
          o += U"DOTDOTMULTI ";
          o.push_back(s[p + dm.size()]);
          i = p + dm.size() + 1;
        } else {
          o.append(s, i, p + 1 - i);
          i = p + 1;
        }
      }
      o.append(s, i, std::u32string::npos);
      s.swap(o);
      replace_all32(s, dm, U"DOTDOTMULTI");
    }
  }

  // Commas stay only between number characters.
  {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
      // First pass: a comma whose left neighbour is no number is split off. The second looks at
      // the right neighbour, so "1,000" survives both, "a,b" is split by the first and "5,a" by
      // the second.
      if (i + 1 < s.size() && s[i + 1] == U',' && !is_n(s[i])) {
        out.push_back(s[i]);
        out += U" , ";
        i += 2;
      } else {
        out.push_back(s[i++]);
      }
    }
    s.swap(out);
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == U',' && i + 1 < s.size() && !is_n(s[i + 1])) {
        out += U" , ";
        out.push_back(s[i + 1]);
        i += 2;
      } else {
        out.push_back(s[i++]);
      }
    }
    s.swap(out);
    // Neither pass sees a comma that ends the text after a number, as nothing follows it: "1999,"
    // becomes "1999 ,".
    if (s.size() >= 2 && s.back() == U',' && is_n(s[s.size() - 2])) {
      s.pop_back();
      s += U" ,";
    }
  }

  // Apostrophes.
  {
    auto alpha = [](char32_t c) { return is_alpha(c); };
    auto not_alpha = [](char32_t c) { return !is_alpha(c); };
    auto neither = [](char32_t c) { return !is_alpha(c) && !is_n(c); };
    auto number = [](char32_t c) { return is_n(c); };
    auto letter_s = [](char32_t c) { return c == U's'; };
    if (lang_ == "en") {
      // The order matters. The letter-to-letter pass makes "don 't" out of "don't"; if the pass
      // for an apostrophe before a letter ran after it, that 't would be split again. Digits are
      // left out of `neither`, so "1990's" reaches the last pass and becomes "1990 's".
      apostrophe_pass(s, not_alpha, not_alpha, U" ' ");
      apostrophe_pass(s, neither, alpha, U" ' ");
      apostrophe_pass(s, alpha, not_alpha, U" ' ");
      apostrophe_pass(s, alpha, alpha, U" '");
      apostrophe_pass(s, number, letter_s, U" '");
    } else if (lang_ == "fr" || lang_ == "it" || lang_ == "ga" || lang_ == "ca") {
      apostrophe_pass(s, not_alpha, not_alpha, U" ' ");
      apostrophe_pass(s, not_alpha, alpha, U" ' ");
      apostrophe_pass(s, alpha, not_alpha, U" ' ");
      // The apostrophe stays with the left word, "l'été" to "l' été", where English leaves it with
      // the right one.
      apostrophe_pass(s, alpha, alpha, U"' ");
    } else if (lang_ == "so" || lang_ == "tdt") {
      apostrophe_pass(s, not_alpha, not_alpha, U" ' ");
      // No pass for an apostrophe between two letters, which therefore stays inside the word.
      apostrophe_pass(s, not_alpha, alpha, U" ' ");
      apostrophe_pass(s, alpha, not_alpha, U" ' ");
    } else {
      replace_all32(s, U"'", U" ' ");
    }
  }

  // A word's final period, unless the word is a known prefix or the next
  // word says the sentence goes on.
  {
    std::vector<std::u32string> words = perl_split(s, U' ');
    std::u32string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::u32string& w = words[i];
      // A lone period is already a token and is left alone.
      if (w.size() >= 2 && w.back() == U'.') {
        std::u32string pre = w.substr(0, w.size() - 1);
        bool split;
        if (i + 1 == words.size()) {
          // Nothing follows the last word, so its period is split off even when the word is a
          // known prefix.
          split = true;
        } else {
          auto it = prefixes_.find(pre);
          int value = it == prefixes_.end() ? 0 : it->second;
          // May be empty: the passes above can leave two spaces in a row, and perl_split turns
          // them into an empty word. The size is therefore tested before front() is read.
          const std::u32string& next = words[i + 1];
          // "U.S." keeps its period, since "U.S" has a period and a letter. "3.14." has no letter
          // and goes on to the tests of prefix and next word.
          bool dotted_alpha = pre.find(U'.') != std::u32string::npos &&
                              std::any_of(pre.begin(), pre.end(), [](char32_t c) { return is_alpha(c); });
          if (dotted_alpha || value == 1 || (!next.empty() && is_lower(next.front())))
            split = false;
          else if (value == 2 && !next.empty() && is_ascii_digit(next.front()))
            split = false;
          else
            split = true;
        }
        if (split) w = pre + U" .";
      }
      out += w;
      out.push_back(U' ');
    }
    s.swap(out);
  }
  squeeze32(s);
  trim_one_space32(s);

  // ".'" at the very end; the space it leaves behind is part of the format.
  {
    std::size_t n = s.size();
    // Still attached, because apostrophe_pass needs a character after the apostrophe and the
    // period was not the last character of its word.
    if (n >= 2 && s[n - 2] == U'.' && s[n - 1] == U'\'') {
      s.resize(n - 2);
      s += U" . ' ";
    } else if (n >= 3 && s[n - 3] == U'.' && s[n - 2] == U'\'' && s[n - 1] == U' ') {
      s.resize(n - 3);
      s += U" . ' ";
    }
  }

  while (s.find(U"DOTDOTMULTI") != std::u32string::npos) replace_all32(s, U"DOTDOTMULTI", U"DOTMULTI.");
  // The loop above has turned each extra DOT back into a period after the word; this one restores
  // the first. "DOTDOTDOTMULTI" goes through "DOTMULTI.." to "...".
  replace_all32(s, U"DOTMULTI", U".");

  std::string out;
  out.reserve(s.size() + 32);
  // One pass over the characters, so the & of an escape written here is not escaped again.
  for (char32_t c : s) {
    switch (c) {
      case U'&': out += "&amp;"; break;
      case U'|': out += "&#124;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'\'': out += "&apos;"; break;
      case U'"': out += "&quot;"; break;
      case U'[': out += "&#91;"; break;
      case U']': out += "&#93;"; break;
      default: utf8::append(out, c);
    }
  }
  return out;
}

// ============================= detokenizer =============================

MosesDetokenizer::MosesDetokenizer(std::string lang) : lang_(std::move(lang)) {}

std::string MosesDetokenizer::detokenize(std::string_view text) const {
  std::string out;
  for_each_line(text, [&](std::string_view line, bool lf) {
    // A line that starts with < and ends with > is taken for markup and copied unchanged, with a
    // line feed only if it had one.
    bool tag = line.size() >= 3 && line.front() == '<' && line.back() == '>';
    if (tag || all_ws(line)) {
      out.append(line);
      if (lf) out.push_back('\n');
    } else {
      out += detokenize_line(line);
      out.push_back('\n');
    }
  });
  return out;
}

// Unlike the text form, this returns no line feed and does not look for markup lines; the tokens
// are joined as one line.
std::string MosesDetokenizer::detokenize(const std::vector<std::string>& tokens) const {
  std::string line;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) line.push_back(' ');
    line += tokens[i];
  }
  if (all_ws(line)) return line;
  return detokenize_line(line);
}

std::string MosesDetokenizer::detokenize_line(std::string_view line) const {
  std::string s = " " + std::string(line) + " ";
  // Takes the spaces with it: "well @-@ known" becomes "well-known".
  replace_all(s, " @-@ ", "-");
  replace_all(s, "&bar;", "|");
  replace_all(s, "&#124;", "|");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&bra;", "[");
  replace_all(s, "&ket;", "]");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&#91;", "[");
  replace_all(s, "&#93;", "]");
  // Has to be the last replacement: "&amp;lt;" must end as "&lt;", and an earlier turn would let
  // the rule for < change it further.
  replace_all(s, "&amp;", "&");

  // The space put in front normally makes the first token empty. It matches no class, falls
  // through to the last branch and adds just a space, which is trimmed at the end.
  std::vector<std::string> w = perl_split(s, ' ');
  const std::size_t n = w.size();
  const bool en = lang_ == "en", fr = lang_ == "fr", it = lang_ == "it", cs = lang_ == "cs",
             fi = lang_ == "fi", ko = lang_ == "ko";
  std::string out;
  out.reserve(s.size() + 8);
  // What goes before the next token: a space, or nothing after an opening mark. Branches that
  // append the token without it glue the token to the left. So ( a ) . becomes (a).
  std::string pending = " ";
  // Quotes seen so far for each kind of mark: an even count means that the next one opens, an odd
  // count that it closes.
  std::unordered_map<std::string, int> count;

  static const std::u32string opening = U"([{\u00BF\u00A1";
  static const std::u32string closing = U",.?!:;\\%}])";
  static const std::u32string quotes = U"'\"\u201E\u201C`";
  static const std::u32string double_quotes = U"\u201E\u201C\u201D";

  for (std::size_t i = 0; i < n; ++i) {
    const std::string& t = w[i];
    if (!t.empty() && is_cjk(first_cp(t))) {
      // Two CJK tokens in a row join without a space, except in Korean.
      if (i > 0 && !w[i - 1].empty() && is_cjk(last_cp(w[i - 1])) && !ko)
        out += t;
      else
        out += pending + t;
      pending = " ";
    } else if (all_of_cps(t, [](char32_t c) { return is_sc(c) || opening.find(c) != std::u32string::npos; })) {
      // Opening brackets and currency signs hold on to what follows: "$ 5" becomes "$5".
      out += pending + t;
      pending = "";
    } else if (all_of_cps(t, [](char32_t c) { return closing.find(c) != std::u32string::npos; })) {
      // French keeps a space before these marks; comma, period and closing brackets attach
      // directly.
      if (fr && t.size() == 1 && std::string_view("?!:;\\%").find(t[0]) != std::string_view::npos) out += " ";
      out += t;
      pending = " ";
    } else if (en && i > 0 && t.size() >= 2 && t[0] == '\'' && is_alpha(first_cp(std::string_view(t).substr(1))) &&
               !w[i - 1].empty() && is_alnum(last_cp(w[i - 1]))) {
      // Joins "don" and "'t", or "1990" and "'s"; a quote mark standing alone is too short to get
      // here.
      out += t;
      pending = " ";
    } else if (cs && i > 1 && ascii_digits_only(w[i - 2]) && (w[i - 1] == "." || w[i - 1] == ",") &&
               ascii_digits_only(t)) {
      // Puts Czech decimals back together: "3", ".", "5" become "3.5". The mark was already
      // attached to the first number as closing punctuation.
      out += t;
      pending = " ";
    } else if ((fr || it) && i + 2 <= n && t.size() >= 2 && t.back() == '\'' &&
               is_alpha(last_cp(std::string_view(t).substr(0, t.size() - 1))) && !w[i + 1].empty() &&
               is_alpha(first_cp(w[i + 1]))) {
      // The elided word takes its space on the left and none on the right: "l'" and "été" become
      // "l'été".
      out += pending + t;
      pending = "";
    } else if (cs && i + 3 < n && !t.empty() && is_alpha(last_cp(t)) &&
               (w[i + 1] == "-" || w[i + 1] == "\xE2\x80\x93") &&
               (ieq_ascii(w[i + 2], "li") || (w[i + 2].size() >= 4 && ieq_ascii(w[i + 2].substr(0, 4), "mail")))) {
      out += pending + t + w[i + 1];
      // The dash was written together with the word, so its token is skipped, and the empty
      // `pending` attaches "li" or "mail": "je", "-", "li" become "je-li".
      ++i;
      pending = "";
    } else if (all_of_cps(t, [](char32_t c) { return quotes.find(c) != std::u32string::npos; })) {
      // The marks „ “ ” share one counter with the ASCII double quote, so „ can be closed by “.
      // Other tokens, the single quote among them, count by themselves.
      std::string key = all_of_cps(t, [](char32_t c) { return double_quotes.find(c) != std::u32string::npos; })
                            ? std::string("\"")
                            : t;
      int& c = count[key];
      // In Czech the shape decides, not the count: „ opens and “ closes, even after an unpaired
      // quote.
      if (cs && t == "\xE2\x80\x9E") c = 0;
      if (cs && t == "\xE2\x80\x9C") c = 1;
      if (c % 2 == 0) {
        // After a word ending in s, an even-numbered ' is read as a possessive, as in "dogs'". It
        // is not counted, so the next ' can still open a quotation.
        if (en && t == "'" && i > 0 && !w[i - 1].empty() && w[i - 1].back() == 's') {
          out += t;
          pending = " ";
        } else {
          out += pending + t;
          pending = "";
          ++c;
        }
      } else {
        out += t;
        pending = " ";
        ++c;
      }
    } else if (fi && (i > 0 ? w[i - 1] : w[n - 1]).size() > 0 && (i > 0 ? w[i - 1] : w[n - 1]).back() == ':' &&
               finnish_case_ending(t)) {
      // "EU", ":" and "N" become "EU:n". For the first token the test above looks at the last one
      // instead, as Perl does with index -1.
      out += lower_case(t);
      pending = " ";
    } else {
      out += pending + t;
      pending = " ";
    }
  }

  // Fixed spaces and `pending` can meet, for example before a French question mark. After the
  // squeeze at most one space is left at each end.
  squeeze_spaces(out);
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace zemo
