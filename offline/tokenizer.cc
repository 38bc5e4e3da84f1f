/*
 * Turns text into model tokens and back, in one of two modes fixed at construction by the model
 * file found in the folder. With sentencepiece.model the library splits the text, and decoding
 * joins the pieces. Otherwise text goes through punctuation normalising, Moses word splitting and
 * BPE segmentation, and decoding undoes the BPE splits before the detokenizer joins the words.
 */
#include "offline/tokenizer.h"

#include <sentencepiece_processor.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "bpe/bpe.h"
#include "common/utf8.h"
#include "offline/moses.h"

namespace zemo {

namespace stdfs = std::filesystem;

// Either `sp` alone is set or the other four are, so the methods need to test only `sp`.
struct ModelTokenizer::Impl {
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp;
  std::unique_ptr<MosesPunctNormalizer> normalizer;
  std::unique_ptr<MosesTokenizer> tokenizer;
  std::unique_ptr<MosesDetokenizer> detokenizer;
  std::unique_ptr<bpe::BPE> bpe;
};

ModelTokenizer::ModelTokenizer(const stdfs::path& dir, const std::string& source, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  const stdfs::path sp_path = dir / "sentencepiece.model";
  std::error_code ec;
  if (stdfs::is_regular_file(sp_path, ec)) {
    impl_->sp = std::make_unique<sentencepiece::SentencePieceProcessor>();
    // Read here and handed over as bytes: on Windows a path string would
    // reach the library in the ANSI code page, which cannot hold every name.
    std::ifstream in(sp_path, std::ios::binary);
    // A stream need not set errno, and code 0 would read as success, hence the ENOENT fallback.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), sp_path.string());
    std::stringstream model;
    model << in.rdbuf();
    auto status = impl_->sp->LoadFromSerializedProto(model.view());
    if (!status.ok()) throw std::runtime_error(status.ToString());
    return;
  }
  const stdfs::path bpe_path = dir / "bpe.model";
  std::ifstream in(bpe_path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), bpe_path.string());
  std::stringstream text;
  text << in.rdbuf();
  // view() does not move the read position, so the BPE constructor below still reads from the
  // start.
  if (!utf8::valid(text.view()))
    throw std::runtime_error(bpe_path.string() + ": not valid UTF-8 text");
  impl_->normalizer = std::make_unique<MosesPunctNormalizer>(source);
  impl_->tokenizer = std::make_unique<MosesTokenizer>(source);
  // Decoding works on translated text, so this one takes the target language.
  impl_->detokenizer = std::make_unique<MosesDetokenizer>(target);
  impl_->bpe = std::make_unique<bpe::BPE>(text);
}

ModelTokenizer::~ModelTokenizer() = default;

bool ModelTokenizer::sentencepiece_mode() const { return impl_->sp != nullptr; }

std::vector<std::string> ModelTokenizer::encode(std::string_view text) {
  if (impl_->sp) {
    std::vector<std::string> pieces;
    auto status = impl_->sp->Encode(text, &pieces);
    if (!status.ok()) throw std::runtime_error(status.ToString());
    return pieces;
  }
  std::string normalized = impl_->normalizer->normalize(text);
  return impl_->bpe->segment_tokens(impl_->tokenizer->tokenize_words(normalized));
}

std::string ModelTokenizer::decode(const std::vector<std::string>& tokens) const {
  if (impl_->sp) {
    std::string joined;
    for (const auto& t : tokens) joined += t;
    static const std::string kSpace = "\xE2\x96\x81";  // U+2581
    std::string out;
    out.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
      // Pieces "▁Hello", "▁wor", "ld" become " Hello world"; the leading space stays.
      if (joined.compare(i, kSpace.size(), kSpace) == 0) {
        out.push_back(' ');
        i += kSpace.size();
      } else {
        out.push_back(joined[i++]);
      }
    }
    return out;
  }
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += tokens[i];
  }
  std::string merged;
  merged.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    // "un@@", "able" are joined as "un@@ able" and become "unable". A marker on the last token has
    // no space after it and is kept.
    if (joined.compare(i, 3, "@@ ") == 0) {
      i += 3;
    } else {
      merged.push_back(joined[i++]);
    }
  }
  // Words at any white space, as the detokenizer expects them.
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < merged.size();) {
    std::size_t start = i;
    char32_t c = utf8::next(merged, i);
    if (utf8::is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      word.clear();
    } else {
      word.append(merged, start, i - start);
    }
  }
  // The last word has no white space after it to trigger the push above.
  if (!word.empty()) words.push_back(std::move(word));
  return impl_->detokenizer->detokenize(words);
}

}  // namespace zemo
