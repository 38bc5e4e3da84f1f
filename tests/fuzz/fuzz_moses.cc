// The Moses normaliser, tokenizer and detokenizer on arbitrary bytes: the
// first byte picks the language. Nothing here may throw; valid UTF-8 in
// gives valid UTF-8 out.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "offline/moses.h"

namespace {

// Languages with rules of their own, plus one without any.
constexpr std::array<const char*, 16> kLangs = {"en", "fr", "de", "it", "cs", "cz", "es", "fi", "sv",
                                                "ca", "ga", "so", "tdt", "ko", "zh", "xx"};

struct Tools {
  zemo::MosesPunctNormalizer norm;
  zemo::MosesTokenizer tok;
  zemo::MosesDetokenizer detok;
  explicit Tools(const char* lang) : norm(lang), tok(lang), detok(lang) {}
};

const Tools& tools(std::size_t i) {
  static const std::array<Tools*, kLangs.size()> all = [] {
    std::array<Tools*, kLangs.size()> a{};
    for (std::size_t k = 0; k < kLangs.size(); ++k) a[k] = new Tools(kLangs[k]);
    return a;
  }();
  return *all[i % kLangs.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tools& t = tools(data[0]);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool valid = zemo::utf8::valid(text);
  std::string normalized = t.norm.normalize(text);
  if (valid && !zemo::utf8::valid(normalized)) std::abort();
  std::string tokens = t.tok.tokenize(normalized);
  std::string line = t.tok.tokenize_line(text);
  std::string joined = t.detok.detokenize(tokens);
  std::string back = t.detok.detokenize_line(line);
  auto words = t.tok.tokenize_words(text);
  std::string from_words = t.detok.detokenize(words);
  if (valid && (!zemo::utf8::valid(tokens) || !zemo::utf8::valid(line) || !zemo::utf8::valid(joined) ||
                !zemo::utf8::valid(back) || !zemo::utf8::valid(from_words)))
    std::abort();
  return 0;
}
