// A token vocabulary as the model directory stores it (.json array or .txt
// one token a line). Lookup of an unknown token yields the unknown id.
#pragma once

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

  int size() const { return static_cast<int>(tokens_.size()); }
  // First id of `token`, or the unknown id.
  int id(const std::string& token) const;
  bool contains(const std::string& token) const { return ids_.count(token) != 0; }
  const std::string& token(int id) const;
  int unk_id() const { return unk_id_; }

 private:
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, int> ids_;
  int unk_id_ = 0;
};

}  // namespace zemo::nmt
