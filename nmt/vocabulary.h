// A token vocabulary as the model directory stores it (.json array or .txt
// one token a line). Lookup of an unknown token yields the unknown id.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zemo::nmt {

class Vocabulary {
 public:
  Vocabulary() = default;
  // Reads `path` (.json or .txt by extension); appends `unk_token` when the
  // file lacks it.
  static Vocabulary load(const std::string& path, const std::string& unk_token);
  static Vocabulary from_tokens(std::vector<std::string> tokens, const std::string& unk_token);

  int size() const { return static_cast<int>(d_->tokens.size()); }
  // First id of `token`, or the unknown id.
  int id(const std::string& token) const;
  bool contains(const std::string& token) const { return d_->ids.count(token) != 0; }
  const std::string& token(int id) const;
  int unk_id() const { return d_->unk_id; }

 private:
  // Immutable once built, so copies (a shared vocabulary is both source and
  // target) share it instead of duplicating tens of thousands of strings.
  struct Data {
    std::vector<std::string> tokens;
    std::unordered_map<std::string, int> ids;
    int unk_id = 0;
  };
  std::shared_ptr<const Data> d_ = std::make_shared<const Data>();
};

}  // namespace zemo::nmt
