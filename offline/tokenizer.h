// The per-package tokenizer: SentencePiece when the package carries
// `sentencepiece.model`, otherwise Moses normalisation and tokenisation
// followed by BPE from `bpe.model`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zemo {

class ModelTokenizer {
 public:
  // Fails with the file system's error when the package has neither model
  // file, and with the loader's error for a model it cannot read.
  ModelTokenizer(const std::filesystem::path& package_dir, const std::string& source, const std::string& target);
  ~ModelTokenizer();
  ModelTokenizer(const ModelTokenizer&) = delete;
  ModelTokenizer& operator=(const ModelTokenizer&) = delete;

  // Not const: the BPE word cache grows with every new word.
  std::vector<std::string> encode(std::string_view text);
  std::string decode(const std::vector<std::string>& tokens) const;

  bool sentencepiece_mode() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemo
