// A token vocabulary as the model directory stores it (.json array or .txt
// one token a line). Lookup of an unknown token yields the unknown id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
  bool contains(const std::string& token) const { return find(token) >= 0; }
  const std::string& token(int id) const;
  int unk_id() const { return d_->unk_id; }

 private:
  // Immutable once built, so copies (a shared vocabulary is both source and
  // target) share it instead of duplicating tens of thousands of strings.
  // Ids are found through an open-addressing table of ids (no node or key
  // copy per token: building and freeing it is part of every model load).
  struct Data {
    std::vector<std::string> tokens;
    // Power of two ≥ 2 × tokens: high 32 bits of the token's hash, low 32
    // bits its id (compared before the token itself); kEmpty when free.
    std::vector<std::uint64_t> slots;
    int unk_id = 0;
  };
  static constexpr std::uint64_t kEmpty = ~0ULL;
  int find(const std::string& token) const;  // first id, or −1
  std::shared_ptr<const Data> d_ = std::make_shared<const Data>();
};

}  // namespace zemo::nmt
