/*
 * Turns a term into dictionary page addresses or into an entry fetched over HTTPS and reduced from
 * JSON, and scans text for the built-in slang notes. community and oxford build a Request, run it
 * through the caller's Fetch or through _fetch, and hand the body to their parser. _fetch drives
 * one libcurl handle with two callbacks: write_body notes in Sink why it stopped a transfer, and
 * check_idle aborts one that stalls. HTTP errors and empty results surface as LookupError_,
 * unreadable JSON as a parse error. The only state that outlives a call is libcurl's one-time
 * initialisation.
 */
#include "desktop/core/lookup.h"

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/platform/self.h"
#include "common/utf8.h"

namespace zemo::desktop {

namespace {

using nlohmann::json;

bool is_white(char32_t c) {
  // U+001C to U+001F are separator controls without the Unicode White_Space property, so they are
  // added by hand.
  return (c >= 0x1C && c <= 0x1F) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Decodes one code point; invalid bytes come back as U+FFFD, one byte each,
// so they count as ordinary non-letters.
char32_t next_cp(std::string_view s, std::size_t& i) { return zemo::utf8::next(s, i); }

constexpr std::string_view OXFORD_LEARNERS = "https://www.oxfordlearnersdictionaries.com";
constexpr std::string_view CAMBRIDGE = "https://dictionary.cambridge.org";
constexpr std::string_view ZDIC = "https://www.zdic.net";
constexpr std::string_view FREE_DICTIONARY = "https://api.dictionaryapi.dev";
constexpr std::string_view WIKTIONARY = "https://en.wiktionary.org";
constexpr std::string_view OXFORD_API = "https://od-api.oxforddictionaries.com";

// An empty body is read as the JSON text in `empty`, so both parsers go on with an empty container
// and end in their own EMPTY error instead of a syntax error.
json parse_body(std::string_view data, const char* empty) {
  if (data.empty()) return json::parse(empty);
  try {
    return json::parse(data.begin(), data.end());
  } catch (const json::out_of_range& e) {
    // A number beyond the double range: the parser cannot read the body,
    // which fails like any other unreadable body.
    throw json::parse_error::create(101, 0, e.what(), nullptr);
  }
}

// Null both for a missing key and for a value that is not an object, so callers need no type check
// first. The pointer aims into `object` and must not outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class T>
void cut(std::vector<T>& v, std::size_t n) {
  // Without the size check, resize would pad a shorter list with empty strings.
  if (v.size() > n) v.resize(n);
}

// Filled by one walk over the whole tree: both lists in visiting order and not yet cut, and the
// first non-empty phonetic spelling met.
struct Collected {
  std::vector<std::string> definitions;
  std::vector<std::string> examples;
  std::string phonetic;
};

// Arrays use up a level as well as objects: the root is depth 0, a "results" array 1 and its
// elements 2. Values at depth 25 or deeper are ignored, which bounds the recursion.
constexpr int MAX_DEPTH = 25;
// Only these keys are followed. Their order decides whose definitions come first, and so which
// ones survive the cut in parse_oxford.
constexpr const char* DESCEND[] = {"results", "lexicalEntries", "entries", "senses", "subsenses", "pronunciations"};

// Depth first, with an object's own fields taken before those of its children, so a sense's
// definitions stand ahead of its subsenses'. Values of an unexpected type are skipped without an
// error.
void walk(const json& value, int depth, Collected& c) {
  if (depth >= MAX_DEPTH) return;
  if (value.is_array()) {
    for (const auto& e : value) walk(e, depth + 1, c);
    return;
  }
  if (!value.is_object()) return;
  if (const json* d = member(value, "definitions"); d && d->is_array())
    for (const auto& e : *d)
      if (e.is_string()) c.definitions.push_back(e.get<std::string>());
  if (const json* p = member(value, "phoneticSpelling"); p && p->is_string() && c.phonetic.empty())
    c.phonetic = p->get<std::string>();
  if (const json* x = member(value, "examples"); x && x->is_array())
    for (const auto& e : *x)
      if (const json* t = member(e, "text"); t && t->is_string()) c.examples.push_back(t->get<std::string>());
  for (const char* key : DESCEND)
    if (const json* child = member(value, key)) walk(*child, depth + 1, c);
}

// --- transport ------------------------------------------------------------

void curl_init_once() {
  static std::once_flag once;
  // Threads that make their first request together wait here until the one initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by _fetch and write_body. Either flag tells _fetch that the callback itself provoked
// CURLE_WRITE_ERROR, so it is not a network failure.
struct Sink {
  // Borrowed to read the status; the unique_ptr in _fetch owns it.
  CURL* handle = nullptr;
  std::string body;
  std::size_t cap = MAX_BODY;
  bool capped = false;      // stopped on purpose at the cap
  bool bad_status = false;  // stopped on purpose: the status is not 2xx
};

// libcurl calls this for each piece of the body. Returning a count other than `len` ends the
// transfer with CURLE_WRITE_ERROR. The status is known before the body arrives, so an error page
// is turned away at its first piece.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    sink->bad_status = true;
    return 0;
  }
  // There is room left on every entry, because the piece that fills the buffer also ends the
  // transfer. With 10 bytes of room, a piece of 9 is taken whole, while one of 10 or 25 adds 10
  // bytes and stops.
  std::size_t room = sink->cap - sink->body.size();
  if (len >= room) {
    sink->body.append(data, room);
    sink->capped = true;
    return 0;  // stops the transfer; nothing beyond the cap is read
  }
  sink->body.append(data, len);
  return len;
}

// The byte totals seen last and the moment either of them changed.
struct Idle {
  std::chrono::milliseconds limit;
  curl_off_t down, up;
  std::chrono::steady_clock::time_point last;
};

// A non-zero return makes libcurl abort, which _fetch reports as NETWORK_FAILURE. The limit is on
// silence, not on total time: with 15000 ms, a transfer that moves a byte every 10 seconds goes
// on.
int check_idle(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* idle = static_cast<Idle*>(user);
  auto now = std::chrono::steady_clock::now();
  // Tested for a difference rather than growth, so a counter that starts again from zero counts as
  // movement too.
  if (down != idle->down || up != idle->up) {
    idle->down = down;
    idle->up = up;
    idle->last = now;
    return 0;
  }
  return now - idle->last > idle->limit ? 1 : 0;
}

// NUL is refused as well, because the header line is passed on as a C string and would end there.
bool header_safe(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Soft hyphens go in a first pass, so that one at the edge cannot shield white space behind it
// from the trimming in the second.
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_cp(text, i);
    // U+00AD is the two bytes C2 AD in UTF-8, hence the length of 2.
    if (c == 0xAD && i - start == 2) continue;
    out.append(text.substr(start, i - start));
  }
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < out.size();) {
    std::size_t start = i;
    char32_t c = next_cp(out, i);
    // Invalid bytes decode as U+FFFD, which is not white space.
    if (!is_white(c)) {
      if (!seen) begin = start;
      seen = true;
      // `i` is already past this code point, so `end` is exclusive. It moves on with every
      // non-white code point, which keeps white space inside the text.
      end = i;
    }
  }
  return seen ? out.substr(begin, end - begin) : std::string();
}

bool is_term(std::string_view text) {
  if (text.empty()) return false;
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) return false;
  if (zemo::utf8::length(text) > 80) return false;
  int words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    bool white = is_white(next_cp(text, i));
    // A word is counted where it begins, so runs of white space do not matter: "out of the blue"
    // gives 4 and passes, while a fifth word fails.
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words <= 4;
}

std::string component(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The bytes must be unsigned: as a negative char, a byte from 0x80 up would index HEX out of
  // bounds. "é" is C3 A9 and becomes %C3%A9; "/" becomes %2F, so a term stays one path segment.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every system; under Turkish rules "I" would turn
  // into a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string oxford_url(std::string_view term) {
  return std::string(OXFORD_LEARNERS) + "/search/english/?q=" + component(term);
}

std::string cambridge_url(std::string_view term) {
  return std::string(CAMBRIDGE) + "/dictionary/english-chinese-simplified/" + component(lower(term));
}

std::string chinese_dictionary_url(std::string_view text) { return std::string(ZDIC) + "/hans/" + component(text); }

// _fetch calls this for answers outside 2xx and for a redirect chain that grew too long. A
// leftover 302 or a 500 takes the last sentence, with its number.
std::string http_message(int code) {
  std::string n = std::to_string(code);
  if (code == 401 || code == 403) return "词典授权失败（" + n + "），请检查 App ID、密钥和套餐权限。";
  if (code == 404) return "该来源未找到这个词条。";
  if (code == 429) return "请求额度已用完或过于频繁，请稍后重试。";
  return "服务暂时不可用（" + n + "）。";
}

// The outcome is read from three things together: libcurl's code, the HTTP status and the flags in
// Sink. Header list, Sink and Idle are handed to libcurl by pointer, so they have to live until
// curl_easy_perform returns.
std::string _fetch(const Request& request, double timeout_seconds) {
  curl_init_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw LookupError_(std::string(NETWORK_FAILURE));
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // A line break in a header would smuggle in headers of its own.
    if (name.empty() || !header_safe(name) || !header_safe(value) || name.find(':') != std::string::npos)
      throw LookupError_(std::string(INVALID_HEADER));
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // The append returns the head of the list, which stays the same pointer after the first
    // header. The old owner therefore lets go before reset; otherwise reset would free the list it
    // is about to hold. On failure the old list is still owned and gets freed.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    headers.release();
    headers.reset(grown);
  }

  Sink sink;
  sink.handle = h;
  // Rounded up and kept at 1 or more, since libcurl reads a connect time-out of 0 as its own
  // default: 15.0 gives 15000, 0.0001 gives 1.
  long wait_ms = std::max(1L, static_cast<long>(std::ceil(timeout_seconds * 1000.0)));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Copied by libcurl; UTF-8, which its Windows build expects of paths.
  if (const std::string ca = platform::environment_utf8("ZEMO_CA_BUNDLE"); !ca.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // Stops libcurl from using signals for time-outs, which do not mix with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, wait_ms);
  // A wait of `timeout_seconds` without a byte, in either direction, ends the
  // transfer (libcurl's own low-speed check averages over seconds).
  Idle idle{std::chrono::milliseconds(wait_ms), 0, 0, std::chrono::steady_clock::now()};
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_idle);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &idle);
  // libcurl calls check_idle only while NOPROGRESS is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    // The size must be set before COPYPOSTFIELDS, which then copies that many bytes instead of
    // stopping at a NUL. A POST without a body is sent with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    // This replaces the verb only; a body is sent when the post fields below are set.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A full buffer counts as success although libcurl reports an error, so this test comes before
  // the others.
  if (rc == CURLE_WRITE_ERROR && sink.capped) return std::move(sink.body);
  // In these cases a server did answer, and its status explains more than NETWORK_FAILURE would. A
  // 404 with a body arrives as CURLE_WRITE_ERROR, one without as CURLE_OK.
  bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.bad_status) ||
                  rc == CURLE_TOO_MANY_REDIRECTS;
  if (answered && status != 0) {
    if (status >= 200 && status <= 299 && rc == CURLE_OK) return std::move(sink.body);
    throw LookupError_(http_message(static_cast<int>(status)));
  }
  throw LookupError_(std::string(NETWORK_FAILURE));
}

// Goes from entries to meanings to definitions and skips a malformed item without losing its
// neighbours. A root that is not an array, such as an error object, ends in EMPTY.
LookupEntry parse_community(std::string_view data, std::string_view term) {
  json root = parse_body(data, "[]");
  std::vector<std::string> definitions, examples;
  std::string phonetic;
  if (root.is_array()) {
    for (const auto& entry : root) {
      if (!entry.is_object()) continue;
      if (const json* p = member(entry, "phonetic"); phonetic.empty() && p && p->is_string())
        phonetic = p->get<std::string>();
      const json* meanings = member(entry, "meanings");
      if (!meanings || !meanings->is_array()) continue;
      for (const auto& meaning : *meanings) {
        if (!meaning.is_object()) continue;
        // A part of speech that is not text is treated as missing.
        std::string part;
        if (const json* ps = member(meaning, "partOfSpeech"); ps && ps->is_string()) part = ps->get<std::string>();
        const json* defs = member(meaning, "definitions");
        if (!defs || !defs->is_array()) continue;
        // A "noun" meaning with the text "charm" gives "noun · charm". Examples are gathered
        // independently, so they do not line up with the definitions by index.
        for (const auto& d : *defs) {
          if (!d.is_object()) continue;
          if (const json* text = member(d, "definition"); text && text->is_string())
            definitions.push_back(part + " · " + text->get<std::string>());
          if (const json* ex = member(d, "example"); ex && ex->is_string()) examples.push_back(ex->get<std::string>());
        }
      }
    }
  }
  if (definitions.empty()) throw LookupError_(std::string(EMPTY));
  cut(definitions, 6);
  cut(examples, 2);
  return LookupEntry{std::string(COMMUNITY_SOURCE), std::move(definitions),
                     std::string(WIKTIONARY) + "/wiki/" + component(term) + "#English", std::move(phonetic),
                     std::move(examples)};
}

LookupEntry parse_oxford(std::string_view data, std::string_view term) {
  json root = parse_body(data, "{}");
  Collected c;
  walk(root, 0, c);
  // Definitions decide whether there is an entry; a missing phonetic spelling or example just
  // stays empty.
  if (c.definitions.empty()) throw LookupError_(std::string(EMPTY));
  cut(c.definitions, 6);
  cut(c.examples, 2);
  return LookupEntry{std::string(OXFORD_SOURCE), std::move(c.definitions), oxford_url(term), std::move(c.phonetic),
                     std::move(c.examples)};
}

// The term is lower-cased for the request only; the link in the entry keeps its spelling.
LookupEntry community(std::string_view term, const Fetch& fetch) {
  Request request;
  request.url = std::string(FREE_DICTIONARY) + "/api/v2/entries/en/" + component(lower(term));
  request.headers = {{"User-Agent", std::string(USER_AGENT)}};
  std::string body = fetch ? fetch(request, 15.0) : _fetch(request, 15.0);
  return parse_community(body, term);
}

LookupEntry oxford(std::string_view term, std::string_view app_id, std::string_view key, const Fetch& fetch) {
  // Checked before anything is built, so no request goes out without both credentials.
  if (app_id.empty() || key.empty()) throw LookupError_(std::string(KEY_MISSING));
  Request request;
  request.url = std::string(OXFORD_API) + "/api/v2/entries/en-us/" + component(lower(term)) + "?strictMatch=false";
  request.headers = {{"app_id", std::string(app_id)},
                     {"app_key", std::string(key)},
                     {"Accept", "application/json"},
                     {"User-Agent", std::string(USER_AGENT)}};
  std::string body = fetch ? fetch(request, 18.0) : _fetch(request, 18.0);
  return parse_oxford(body, term);
}

namespace {

bool ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Case-insensitive like a Unicode regular expression: same lower case, or
// the same upper case (which pairs "ı" with "i" and "ſ" with "s").
bool same_letter(char32_t text_char, char32_t term_char) {
  if (text_char == term_char) return true;
  auto t = static_cast<UChar32>(text_char), p = static_cast<UChar32>(term_char);
  return u_tolower(t) == p || u_toupper(t) == u_toupper(p);
}

}  // namespace

// Works on decoded code points, so a neighbour is a whole character and not a stray byte. "rizz"
// is found in "很rizz！" and in "rizz2", but not in "rizzler", where a letter follows.
std::vector<SlangNote> slang_matches(std::string_view text) {
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(next_cp(text, i));
  std::vector<SlangNote> out;
  for (const auto& note : SLANG) {
    std::u32string term = zemo::utf8::decode(note.term);
    if (term.size() > chars.size()) continue;
    for (std::size_t start = 0; start + term.size() <= chars.size(); ++start) {
      if (start > 0 && ascii_letter(chars[start - 1])) continue;
      std::size_t after = start + term.size();
      if (after < chars.size() && ascii_letter(chars[after])) continue;
      bool match = true;
      for (std::size_t k = 0; k < term.size() && match; ++k) match = same_letter(chars[start + k], term[k]);
      if (match) {
        // The first hit settles a note, so a term that occurs twice is still listed once.
        out.push_back(note);
        break;
      }
    }
  }
  return out;
}

}  // namespace zemo::desktop
