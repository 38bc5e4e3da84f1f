/*
 * Loads a token list from a JSON array or a plain text file and maps between tokens and ids, an id
 * being the token's position in the list. JSON text first goes through a strict hand-written
 * reader; whatever that declines is parsed again by the full JSON library, which decides on the
 * error. Both formats end in from_tokens, which builds a hash table over the list and makes sure
 * the unknown token has an id. Lookups then probe that table, and id falls back to the unknown
 * token where find reports -1.
 */
#include "nmt/vocabulary.h"
#include "common/platform/utf8_path.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <functional>

namespace zemo::nmt {

namespace {

// Binary mode keeps \r bytes, which load examines itself. An empty file yields an empty string:
// inserting nothing marks ss as failed, not in.
std::string read_whole(const std::string& path) {
  std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open vocabulary " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read vocabulary " + path);
  return ss.str();
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  // Lead bytes 0x80-0xC1 and 0xF5 upwards match no branch and give 0. The cont check also tests
  // the end, so a sequence cut off by the end of the text is rejected without reading past it.
  const unsigned c = p[0];
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0u) == 0x80u; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // The second byte decides the edge cases: E0 80 80 would be an overlong form, and ED A0 80 a
    // surrogate.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Reads exactly four hex digits of either case: 00e9 gives 0xE9. On false, v may hold a partial
// value.
bool hex4(const unsigned char* p, const unsigned char* end, std::uint32_t& v) {
  if (end - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned c = p[i];
    unsigned h;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    else return false;
    v = v << 4 | h;
  }
  return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate; the caller has ruled those out. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | cp >> 6));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | cp >> 12));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | cp >> 18));
    s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The common vocabulary form, a JSON array of strings, read without building
// a document. False on anything else (other values, malformed text): the
// caller then runs the full JSON parser, which gives the same tokens or the
// error.
bool parse_string_array(const std::string& text, std::vector<std::string>& tokens) {
  // Unsigned bytes make the comparisons with 0x80 and above work where plain char is signed.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  auto ws = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  // A leading byte order mark is skipped, as the full parser does.
  if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
  ws();
  if (p == end || *p != '[') return false;
  ++p;
  ws();
  // An empty array succeeds with no tokens, provided nothing but white space follows it.
  if (p < end && *p == ']') {
    ++p;
    ws();
    return p == end;
  }
  std::string tok;
  for (;;) {
    if (p == end || *p != '"') return false;
    ++p;
    tok.clear();
    for (;;) {
      // Plain ASCII is copied a run at a time; quotes, escapes, control characters and non-ASCII
      // bytes stop the run and are handled below.
      const unsigned char* run = p;
      while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
      tok.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (p == end) return false;
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        break;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end - p < 2) return false;
        char e;
        switch (p[1]) {
          case '"': e = '"'; break;
          case '\\': e = '\\'; break;
          case '/': e = '/'; break;
          case 'b': e = '\b'; break;
          case 'f': e = '\f'; break;
          case 'n': e = '\n'; break;
          case 'r': e = '\r'; break;
          case 't': e = '\t'; break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(p + 2, end, cp)) return false;
            // Steps over the backslash, the u and the four digits, so p is at a possible second
            // escape of a surrogate pair.
            p += 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              std::uint32_t lo;
              if (end - p < 2 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, end, lo) || lo < 0xDC00 || lo > 0xDFFF)
                return false;
              p += 6;
              // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(tok, cp);
            continue;
          }
          default: return false;
        }
        tok.push_back(e);
        p += 2;
        continue;
      }
      const std::size_t n = utf8_length(p, end);
      if (n == 0) return false;
      tok.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
    tokens.push_back(tok);
    ws();
    if (p == end) return false;
    // The next round demands an opening quote, so a trailing comma before the bracket is refused.
    if (*p == ',') {
      ++p;
      ws();
      continue;
    }
    if (*p != ']') return false;
    ++p;
    ws();
    return p == end;
  }
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

namespace {

// Building and searching the table must use this same hash, or stored tokens would not be found.
std::uint64_t hash_of(const std::string& token) { return std::hash<std::string_view>{}(token); }

}  // namespace

// Builds an open-addressing table whose slots hold the upper 32 hash bits and, below them, the
// token id.
Vocabulary Vocabulary::from_tokens(std::vector<std::string> tokens, const std::string& unk_token) {
  auto d = std::make_shared<Data>();
  d->tokens = std::move(tokens);
  // A power of two, so that a mask replaces the modulo, and at least twice the token count plus
  // one for an added unknown token. 30000 tokens give 65536 slots. At least half stay empty, which
  // guarantees that probing ends.
  std::size_t cap = 16;
  while (cap < 2 * (d->tokens.size() + 1)) cap *= 2;
  d->slots.assign(cap, kEmpty);
  const std::size_t mask = cap - 1;
  // Keeps the first id of a repeated token.
  auto insert = [&](int id) {
    const std::string& t = d->tokens[static_cast<std::size_t>(id)];
    const std::uint64_t h = hash_of(t);
    const std::uint64_t tag = h >> 32 << 32;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const std::uint64_t e = d->slots[s];
      if (e == kEmpty) {
        d->slots[s] = tag | static_cast<std::uint32_t>(id);
        return;
      }
      // Comparing the hash bits first avoids most string comparisons. A repeated token gets no
      // second slot but stays in the list, so later ids do not shift.
      if ((e >> 32 << 32) == tag && d->tokens[static_cast<std::uint32_t>(e)] == t) return;
    }
  };
  for (std::size_t i = 0; i < d->tokens.size(); ++i) insert(static_cast<int>(i));
  Vocabulary v;
  v.d_ = d;
  // v shares d, so find already works on the new table, and the insertion below is visible through
  // v. An added unknown token takes the next free id: 3 after three tokens.
  const int unk = v.find(unk_token);
  if (unk < 0) {
    d->tokens.push_back(unk_token);
    d->unk_id = static_cast<int>(d->tokens.size() - 1);
    insert(d->unk_id);
  } else {
    d->unk_id = unk;
  }
  return v;
}

// Returns -1 for an absent token or a vocabulary without a table. It probes in the same order as
// the insertion, so the first empty slot proves absence.
int Vocabulary::find(const std::string& token) const {
  if (d_->slots.empty()) return -1;
  const std::size_t mask = d_->slots.size() - 1;
  const std::uint64_t h = hash_of(token);
  const std::uint64_t tag = h >> 32 << 32;
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    const std::uint64_t e = d_->slots[s];
    if (e == kEmpty) return -1;
    if ((e >> 32 << 32) == tag && d_->tokens[static_cast<std::uint32_t>(e)] == token) return static_cast<int>(static_cast<std::uint32_t>(e));
  }
}

Vocabulary Vocabulary::load(const std::string& path, const std::string& unk_token) {
  const std::string text = read_whole(path);
  std::vector<std::string> tokens;
  if (ends_with(path, ".json")) {
    // One token per line is the usual layout: a good first guess of the count.
    tokens.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    if (parse_string_array(text, tokens)) return from_tokens(std::move(tokens), unk_token);
    // The quick reader may have stored some tokens before it gave up.
    tokens.clear();
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      throw std::runtime_error("vocabulary " + path + " is not valid JSON: " + e.what());
    }
    if (!j.is_array()) throw std::runtime_error("vocabulary " + path + " is not a JSON array of strings");
    tokens.reserve(j.size());
    for (const auto& t : j) {
      if (!t.is_string()) throw std::runtime_error("vocabulary " + path + " holds a non-string entry");
      tokens.push_back(t.get<std::string>());
    }
  } else {
    // One token a line, split on \n only; a final newline adds no token.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        tokens.push_back(text.substr(start));
        break;
      }
      tokens.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    // \r is stripped only when every line carries one (CRLF files).
    bool all_cr = !tokens.empty();
    // A single line without \r, or an empty one, keeps all \r bytes as part of their tokens.
    for (const auto& t : tokens)
      if (t.empty() || t.back() != '\r') {
        all_cr = false;
        break;
      }
    if (all_cr)
      for (auto& t : tokens) t.pop_back();
  }
  return from_tokens(std::move(tokens), unk_token);
}

// Does not report absence: an unlisted token gets the unknown token's id, so callers that must
// tell the two apart need find.
int Vocabulary::id(const std::string& token) const {
  const int at = find(token);
  return at < 0 ? d_->unk_id : at;
}

// The reference points into the vocabulary's shared data and is valid only while that data lives.
const std::string& Vocabulary::token(int id) const {
  if (id < 0 || id >= size()) throw std::runtime_error("token id " + std::to_string(id) + " is outside the vocabulary");
  return d_->tokens[static_cast<std::size_t>(id)];
}

}  // namespace zemo::nmt
