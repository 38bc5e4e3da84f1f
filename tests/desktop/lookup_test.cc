/*
 * Exercises dictionary look-up from raw text to finished entry: cleaning and classifying the term,
 * building addresses, parsing the two services' JSON answers, and sending requests. Parsers are
 * fed literal bodies, while the request tests pass in a Fetch that records what it is given and
 * returns a canned answer, so no network is touched. Two kinds of failure are kept apart
 * throughout: a body that is not JSON raises the JSON library's parse_error, and one that parses
 * but holds no definition raises LookupError_ with the EMPTY text. The slang tests at the end work
 * on a fixed table alone.
 */
#include "desktop/core/lookup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zemo::desktop {
namespace {

using Strings = std::vector<std::string>;

// Here n counts copies, not bytes: repeat("é", 80) is 80 code points but 160 bytes, which is what
// lets the length tests tell the two apart.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Lookup, Clean) {
  // Soft hyphens go from anywhere in the text, white space from the ends alone. The last case
  // holds a stray 0xAD byte that must survive, so removal has to match the whole sequence C2 AD
  // rather than the single byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  anti\xC2\xADparal\xC2\xADlel\t", "antiparallel"},
      {"\xC2\xA0word\xC2\xA0", "word"},
      {"\xE3\x80\x80\xE2\x80\x83word\xE2\x80\xA8", "word"},  // ideographic, em space, line separator
      {"\x1C\x1D" "word" "\x1E\x1F", "word"},
      {"\xC2\xAD \xC2\xAD", ""},  // soft hyphens go first, then the space trims away
      {"two  words\n", "two  words"},
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},  // zero-width space is not white space
      {"", ""},
      {" \xFF\xAD \xED\xA0\x80 ", "\xFF\xAD \xED\xA0\x80"},  // invalid bytes are kept as they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean(in), out) << in;
}

TEST(Lookup, IsTerm) {
  // A term has one to four words, at most 80 code points and no line break. Runs of white space
  // count as one separator, so "one  two\t\tthree" is three words. The limits are tested on both
  // sides: four words and 80 characters pass, five and 81 fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"antiparallel", true},
      {"take off", true},
      {"one two three four", true},
      {"one two three four five", false},
      {"one\xE3\x80\x80two\x1Cthree\xC2\xA0" "four\x1F" "five", false},  // any white space separates
      {"one  two\t\tthree", true},
      {"line\nbreak", false},
      {"carriage\rreturn", false},
      {"", false},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {repeat("é", 80), true},  // code points, not bytes
      {repeat("é", 81), false},
      {"\xED\xA0\x80\xFF", true},  // invalid bytes count as characters, no crash
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(is_term(in), out) << in;
}

TEST(Lookup, ComponentAndAddresses) {
  EXPECT_EQ(component("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(component("?&=#+%:@"), "%3F%26%3D%23%2B%25%3A%40");
  EXPECT_EQ(component("中"), "%E4%B8%AD");
  // This literal is read as a C string and ends at the zero byte, so one byte arrives. The next
  // check passes the length 2 explicitly to get the zero byte through and see it encoded as %00.
  EXPECT_EQ(component("\xFF\x00"), "%FF");
  EXPECT_EQ(component(std::string("\xFF\x00", 2)), "%FF%00");

  // The two English addresses treat case differently: this one keeps the term as typed, whereas
  // cambridge_url lower-cases it before encoding.
  EXPECT_EQ(oxford_url("take off"), "https://www.oxfordlearnersdictionaries.com/search/english/?q=take%20off");
  EXPECT_EQ(oxford_url("Take"), "https://www.oxfordlearnersdictionaries.com/search/english/?q=Take");
  EXPECT_EQ(cambridge_url("Take"), "https://dictionary.cambridge.org/dictionary/english-chinese-simplified/take");
  // Full lower-casing: "İ" becomes "i" with a combining dot above.
  EXPECT_EQ(cambridge_url("ÉCOLE İ"),
            "https://dictionary.cambridge.org/dictionary/english-chinese-simplified/%C3%A9cole%20i%CC%87");
  EXPECT_EQ(chinese_dictionary_url("汉字"), "https://www.zdic.net/hans/%E6%B1%89%E5%AD%97");
  EXPECT_EQ(lower("ΣΟΦΟΣ"), "σοφος");  // final sigma
  // Lower-casing replaces an invalid byte with U+FFFD (EF BF BD), unlike clean, which keeps such
  // bytes as they are.
  EXPECT_EQ(lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(Lookup, HttpMessage) {
  // 401 and 403 share one text with the code filled in, 404 and 429 have their own, and the
  // remaining codes fall into the general message, even 302 and 418, which are not server errors.
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "词典授权失败（401），请检查 App ID、密钥和套餐权限。"},
      {403, "词典授权失败（403），请检查 App ID、密钥和套餐权限。"},
      {404, "该来源未找到这个词条。"},
      {429, "请求额度已用完或过于频繁，请稍后重试。"},
      {500, "服务暂时不可用（500）。"},
      {302, "服务暂时不可用（302）。"},
      {418, "服务暂时不可用（418）。"},
  };
  for (const auto& [code, message] : cases) EXPECT_EQ(http_message(code), message);
}

TEST(Lookup, ParseCommunity) {
  auto e = parse_community(
      R"([{"word": "test", "phonetic": "test", "meanings": [{"partOfSpeech": "noun",
          "definitions": [{"definition": "trial", "example": "a trial"}]}]}])",
      "Test Case");
  // A definition is the part of speech and the text joined by " · ".
  EXPECT_EQ(e.definitions, Strings{"noun · trial"});
  EXPECT_EQ(e.examples, Strings{"a trial"});
  EXPECT_EQ(e.phonetic, "test");
  EXPECT_EQ(e.source, "Free Dictionary API · 社区词典，非牛津");
  EXPECT_EQ(e.url, "https://en.wiktionary.org/wiki/Test%20Case#English");

  // Order kept, no de-duplication, cut to 6 and 2, first non-empty phonetic wins.
  e = parse_community(R"([
      {"phonetic": "", "meanings": [{"partOfSpeech": "verb", "definitions": [
         {"definition": "a", "example": "x1"}, {"definition": "a", "example": "x2"}, {"definition": "b", "example": "x3"}]}]},
      "not an object", 7, null,
      {"phonetic": "second", "meanings": [
         {"definitions": [{"definition": "no part"}]},
         {"partOfSpeech": "noun", "definitions": [{"definition": "c"}, {"definition": "d"}, {"definition": "e"}]}]},
      {"phonetic": "third"}])",
                      "w");
  // The limit runs across the whole answer, not per entry: three from the first object, "no part"
  // from the second, then c and d make six, and e is cut. A missing part of speech leaves its side
  // of the separator empty, hence the leading space.
  EXPECT_EQ(e.definitions, (Strings{"verb · a", "verb · a", "verb · b", " · no part", "noun · c", "noun · d"}));
  EXPECT_EQ(e.examples, (Strings{"x1", "x2"}));
  EXPECT_EQ(e.phonetic, "second");
}

TEST(Lookup, ParseCommunityWrongShapes) {
  // Each answer parses but yields no definition.
  const std::vector<std::string> empty = {
      "",
      "[]",
      "{}",
      R"({"meanings": [{"definitions": [{"definition": "x"}]}]})",
      "\"text\"",
      "42",
      "null",
      R"([{"meanings": null}])",
      R"([{"meanings": "a string"}])",
      R"([{"meanings": {"definitions": [{"definition": "x"}]}}])",
      R"([{"meanings": [{"definitions": null}]}])",
      R"([{"meanings": [{"definitions": 5}]}])",
      R"([{"meanings": [{"definitions": {"definition": "x"}}]}])",
      R"([{"meanings": [{"definitions": [{"definition": 5}, {"definition": null}, "x", [1]]}]}])",
      R"([{"meanings": ["x", 1, null]}])",
      R"([[{"meanings": [{"definitions": [{"definition": "nested too deep"}]}]}]])",
  };
  for (const auto& body : empty) {
    SCOPED_TRACE(body);
    // The exception is caught by hand instead of with EXPECT_THROW because its message has to be
    // compared too. ADD_FAILURE reports the case where nothing was thrown.
    try {
      parse_community(body, "w");
      ADD_FAILURE() << "no error";
    } catch (const LookupError_& err) {
      EXPECT_EQ(std::string(err.what()), EMPTY);
    }
  }
  // Odd members beside good ones cost only themselves.
  auto e = parse_community(
      R"([{"phonetic": 5, "meanings": [{"partOfSpeech": 3, "definitions": [{"definition": "ok", "example": 1}]}]}])",
      "w");
  // The numeric partOfSpeech is treated like a missing one and the numeric example is dropped,
  // while the definition beside them is kept.
  EXPECT_EQ(e.definitions, Strings{" · ok"});
  EXPECT_TRUE(e.examples.empty());
  EXPECT_EQ(e.phonetic, "");

  // Not JSON: the parser's own error, not a LookupError_.
  for (const std::string body : {"<html>", "[{\"definition\": ", "[\"\xFF\"]", "[\"\\ud800\"]", " "}) {
    // The single space belongs in this list although the empty string is in the one above: an
    // empty body is reported as no result, but a blank one reaches the JSON parser and fails
    // there.
    SCOPED_TRACE(body);
    EXPECT_THROW(parse_community(body, "w"), nlohmann::json::parse_error);
  }
  // A hostile depth is refused or walked without a crash.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The brackets balance here, so the body parses and the failure comes from finding no
  // definition; the unclosed run below fails in the parser.
  EXPECT_THROW(parse_community(deep, "w"), LookupError_);
  EXPECT_THROW(parse_community(std::string(200000, '['), "w"), nlohmann::json::parse_error);
}

TEST(Lookup, ParseOxford) {
  // Pronunciations come first in the document but are walked after the senses.
  auto e = parse_oxford(R"({"results": [{"lexicalEntries": [{"entries": [{
      "pronunciations": [{"phoneticSpelling": "tɛst"}],
      "senses": [{"definitions": ["a procedure"], "examples": [{"text": "a blood test"}],
                  "subsenses": [{"definitions": ["an exam"]}]}]}]}]}]})",
                        "Test");
  // A subsense adds to the same list as its parent sense, after the parent's own definition.
  EXPECT_EQ(e.definitions, (Strings{"a procedure", "an exam"}));
  EXPECT_EQ(e.phonetic, "tɛst");
  EXPECT_EQ(e.examples, Strings{"a blood test"});
  EXPECT_EQ(e.source, "Oxford Dictionaries · 官方英文释义");
  EXPECT_EQ(e.url, oxford_url("Test"));

  // The fixed key order, not the document's: subsenses are walked after senses,
  // and the object's own members before either.
  e = parse_oxford(R"({"subsenses": [{"definitions": ["sub"]}], "senses": [{"definitions": ["sense"]}],
                       "definitions": ["own", 5, null, "own"], "examples": [{"text": "e1"}, "bad", {"text": 1},
                       {"text": "e2"}, {"text": "e3"}]})",
                   "t");
  // Repeated definitions are kept, and the 5 and null between them are skipped without ending the
  // list.
  EXPECT_EQ(e.definitions, (Strings{"own", "own", "sense", "sub"}));
  // The string "bad" and the numeric text do not use up the limit of two; e1 and e2 fill it and e3
  // is dropped.
  EXPECT_EQ(e.examples, (Strings{"e1", "e2"}));

  // Seven definitions become six; an empty phonetic gives way to a later one.
  e = parse_oxford(R"([{"phoneticSpelling": "", "definitions": ["1", "2", "3"]},
                       {"phoneticSpelling": "p", "definitions": ["4", "5", "6", "7"]},
                       {"phoneticSpelling": "q"}])",
                   "t");
  EXPECT_EQ(e.definitions, (Strings{"1", "2", "3", "4", "5", "6"}));
  // The phonetic is settled by the first non-empty spelling, so "p" stays although "q" follows.
  EXPECT_EQ(e.phonetic, "p");

  // Keys outside the walk are not searched.
  EXPECT_THROW(parse_oxford(R"({"other": {"definitions": ["hidden"]}})", "t"), LookupError_);
}

// Wraps one definition in the given number of "senses" objects. The outermost object is depth 0,
// so the definition's object sits at exactly the depth passed in. The text is built in a loop,
// which keeps a depth of 100000 from using up the stack here.
std::string nested_senses(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "{\"senses\": ";
    close += "}";
  }
  return open + "{\"definitions\": [\"deep\"]}" + close;
}

TEST(Lookup, ParseOxfordDepthLimit) {
  EXPECT_EQ(parse_oxford(nested_senses(24), "t").definitions, Strings{"deep"});  // object at depth 24
  EXPECT_THROW(parse_oxford(nested_senses(25), "t"), LookupError_);              // depth 25 is skipped
  EXPECT_THROW(parse_oxford(nested_senses(100000), "t"), LookupError_);          // no crash either
  // Arrays count as a level too.
  std::string in_arrays = std::string(24, '[') + "{\"definitions\": [\"x\"]}" + std::string(24, ']');
  // With 24 arrays around it the object is at depth 24, the last one searched; the extra pair of
  // brackets added next moves it to 25.
  EXPECT_EQ(parse_oxford(in_arrays, "t").definitions, Strings{"x"});
  in_arrays = "[" + in_arrays + "]";
  EXPECT_THROW(parse_oxford(in_arrays, "t"), LookupError_);

  // Wrong shapes, such as a number for results or a string for definitions, end in the same EMPTY
  // error as an empty body; the lone brace after the loop is a parse error instead.
  for (const std::string body : {"", "{}", "[]", "null", "\"x\"", R"({"results": 5})",
                                 R"({"results": [{"definitions": "not a list"}]})"}) {
    SCOPED_TRACE(body);
    try {
      parse_oxford(body, "t");
      ADD_FAILURE();
    } catch (const LookupError_& err) {
      EXPECT_EQ(std::string(err.what()), EMPTY);
    }
  }
  EXPECT_THROW(parse_oxford("{", "t"), nlohmann::json::parse_error);
}

// Stands in for the network: it stores the request and timeout of a call and then returns the
// preset answer. The function from fetch() holds a pointer to this object, so the Recorder must
// outlive it. The answer is read at call time, so it can be set before or after fetch() is called.
struct Recorder {
  std::vector<Request> requests;
  std::vector<double> timeouts;
  std::string answer;
  Fetch fetch() {
    return [this](const Request& r, double t) {
      requests.push_back(r);
      timeouts.push_back(t);
      return answer;
    };
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Lookup, CommunityRequest) {
  Recorder rec;
  rec.answer = R"([{"meanings": [{"partOfSpeech": "noun", "definitions": [{"definition": "d"}]}]}])";
  auto e = community("Take Off", rec.fetch());
  ASSERT_EQ(rec.requests.size(), 1u);
  // The request uses the lower-cased, percent-encoded term, while the entry's link further down
  // keeps the capitals of "Take Off".
  EXPECT_EQ(rec.requests[0].url, "https://api.dictionaryapi.dev/api/v2/entries/en/take%20off");
  EXPECT_EQ(rec.requests[0].method, "GET");
  EXPECT_EQ(rec.requests[0].headers, (Headers{{"User-Agent", std::string(USER_AGENT)}}));
  EXPECT_FALSE(rec.requests[0].body);
  EXPECT_EQ(rec.timeouts[0], 15.0);
  EXPECT_EQ(e.url, "https://en.wiktionary.org/wiki/Take%20Off#English");
  EXPECT_EQ(USER_AGENT.substr(0, 11), "zemo/0.6 (+");
  EXPECT_EQ(USER_AGENT.back(), ')');

  // Failures of the transport pass through unchanged.
  Fetch failing = [](const Request&, double) -> std::string { throw LookupError_(http_message(404)); };
  // The transport's own message must reach the caller; replacing it with EMPTY would hide that the
  // service answered 404.
  try {
    community("x", failing);
    ADD_FAILURE();
  } catch (const LookupError_& err) {
    EXPECT_EQ(std::string(err.what()), "该来源未找到这个词条。");
  }
}

TEST(Lookup, OxfordRequest) {
  Recorder rec;
  rec.answer = R"({"results": [{"definitions": ["d"]}]})";
  // Either credential being empty is enough to refuse. The check has to come before the request,
  // which the empty recorder after the loop confirms.
  for (auto [id, key] : std::vector<std::pair<std::string, std::string>>{{"", "k"}, {"id", ""}, {"", ""}}) {
    try {
      oxford("word", id, key, rec.fetch());
      ADD_FAILURE();
    } catch (const LookupError_& err) {
      EXPECT_EQ(std::string(err.what()), "请先在设置里填写服务密钥。");
    }
  }
  EXPECT_TRUE(rec.requests.empty());

  auto e = oxford("Ice Cream", "my-id", "my-key", rec.fetch());
  ASSERT_EQ(rec.requests.size(), 1u);
  EXPECT_EQ(rec.requests[0].url,
            "https://od-api.oxforddictionaries.com/api/v2/entries/en-us/ice%20cream?strictMatch=false");
  // Headers are compared as a vector of pairs, so their order counts as well as their content.
  EXPECT_EQ(rec.requests[0].headers, (Headers{{"app_id", "my-id"},
                                              {"app_key", "my-key"},
                                              {"Accept", "application/json"},
                                              {"User-Agent", std::string(USER_AGENT)}}));
  // This service is given 18 seconds, against 15 for the community one.
  EXPECT_EQ(rec.timeouts[0], 18.0);
  EXPECT_EQ(e.url, oxford_url("Ice Cream"));
  EXPECT_EQ(e.definitions, Strings{"d"});
}

TEST(Lookup, SlangMatches) {
  auto terms = [](const std::string& text) {
    Strings out;
    for (const auto& n : slang_matches(text)) out.emplace_back(n.term);
    return out;
  };
  // A match must not touch an ASCII letter on either side; digits, underscores and other scripts
  // count as boundaries, so "rizz2" matches and "rizzler" does not. A phrase needs exactly one
  // space between its words, so a tab or double space breaks it. A term that occurs twice is
  // reported once.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"No cap, he has rizz", {"rizz", "no cap"}},  // table order, not text order
      {"capital", {}},
      {"rizzler", {}},
      {"rizz2", {"rizz"}},
      {"NO CAP!", {"no cap"}},
      {"no  cap", {}},
      {"no\tcap", {}},
      {"we're cooked, rizz rizz", {"rizz", "cooked"}},
      {"overcooked", {}},
      {"cookedé", {"cooked"}},       // a letter outside ASCII is a boundary
      {"中文rizz中文", {"rizz"}},
      {"_rizz_", {"rizz"}},
      {"xno cap", {}},
      {"rizZ", {"rizz"}},
      {"RİZZ", {"rizz"}},  // dotted capital I lower-cases to i
      {"\xED\xA0\x80rizz\xFF", {"rizz"}},  // invalid bytes are non-letters
      {"riz", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(terms(text), expected) << text;
  auto notes = slang_matches("rizz");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].url, "https://www.merriam-webster.com/slang/rizz");
  EXPECT_EQ(notes[0].reference, "Merriam-Webster · 中文概述，非官方译文");
  // The space in "no cap" becomes a hyphen in the address.
  EXPECT_EQ(SLANG[1].url, "https://www.merriam-webster.com/slang/no-cap");
  EXPECT_EQ(SLANG[2].term, "cooked");
}

}  // namespace
}  // namespace zemo::desktop
