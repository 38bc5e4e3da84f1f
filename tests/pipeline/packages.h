// Store directories built from the runtime's reference models, the way an
// installed package lies in the store: metadata.json, model/ and the
// tokenizer model beside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace zemo::test {

inline stdfs::path fixture_model(const std::string& name) {
  return shared_dir() / "ct2" / "fixtures" / name / "model";
}

struct PackageOptions {
  std::string fixture = "toy-enfr-int8";
  std::string target_prefix;        // empty: no key
  bool copy_model_bin = false;      // a private copy whose mtime a test may change
  bool sentencepiece = true;        // false: no sentencepiece.model (BPE mode)
};

// <root>/<from>_<to> with the fixture's model files linked in.
inline stdfs::path make_package(const stdfs::path& root, const std::string& from, const std::string& to,
                                const PackageOptions& o = {}) {
  stdfs::path dir = root / (from + "_" + to);
  stdfs::create_directories(dir / "model");
  stdfs::path src = fixture_model(o.fixture);
  for (const auto& e : stdfs::directory_iterator(src)) {
    std::string name = e.path().filename().string();
    if (name == "sentencepiece.model") continue;
    if (name == "model.bin" && o.copy_model_bin)
      stdfs::copy_file(e.path(), dir / "model" / name);
    else
      test::link_or_copy(e.path(), dir / "model" / name);
  }
  if (o.sentencepiece) test::link_or_copy(src / "sentencepiece.model", dir / "sentencepiece.model");
  nlohmann::ordered_json meta = {{"package_version", "1.0"}, {"from_code", from}, {"to_code", to}};
  if (!o.target_prefix.empty()) meta["target_prefix"] = o.target_prefix;
  write_file(dir / "metadata.json", meta.dump());
  return dir;
}

// A Moses+BPE package over the text-vocabulary model: the vocabularies are
// rewritten with units of the given codes (the model's sizes are kept).
inline stdfs::path make_bpe_package(const stdfs::path& root, const std::string& from, const std::string& to,
                                    const std::string& codes, const std::vector<std::string>& source_units,
                                    const std::vector<std::string>& target_units) {
  PackageOptions o;
  o.fixture = "s06-postnorm-relu-txtvocab-int8";
  o.sentencepiece = false;
  stdfs::path dir = make_package(root, from, to, o);
  auto write_vocab = [&](const std::string& name, const std::vector<std::string>& units, char filler) {
    std::ifstream in(fixture_model(o.fixture) / name);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    std::string text = "<unk>\n<blank>\n<s>\n</s>\n";
    std::size_t k = 4;
    for (const auto& u : units)
      if (k < n) text += u + "\n", ++k;
    for (std::size_t i = 0; k < n; ++i, ++k)
      text += std::string(1, filler) + std::to_string(i) + (i % 2 ? "" : "@@") + "\n";
    stdfs::remove(dir / "model" / name);
    write_file(dir / "model" / name, text);
  };
  write_vocab("source_vocabulary.txt", source_units, 'q');
  write_vocab("target_vocabulary.txt", target_units, 'z');
  write_file(dir / "bpe.model", codes);
  return dir;
}

}  // namespace zemo::test
