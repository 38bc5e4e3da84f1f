/*
 * Turns a token list into a two-way mapping between strings and ids, where an id is the token's
 * position in the list. Loading reads the whole file, splits it as JSON or as lines, and hands the
 * list to from_tokens, which builds the reverse map and settles the unknown id. Afterwards id()
 * falls back to the unknown id, while token() throws for an id out of range.
 */
#include "offline/nmt/vocabulary.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace zemo::nmt {

namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open vocabulary " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read vocabulary " + path);
  return ss.str();
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Vocabulary Vocabulary::from_tokens(std::vector<std::string> tokens, const std::string& unk_token) {
  Vocabulary v;
  v.tokens_ = std::move(tokens);
  v.ids_.reserve(v.tokens_.size() + 1);
  // emplace leaves an existing key alone, so a repeated token maps to its first id. For "a", "b",
  // "a", id("a") is 0 while token(2) still returns "a".
  for (std::size_t i = 0; i < v.tokens_.size(); ++i) v.ids_.emplace(v.tokens_[i], static_cast<int>(i));
  auto it = v.ids_.find(unk_token);
  if (it == v.ids_.end()) {
    // Added at the end so that the ids of the tokens already listed do not shift.
    v.tokens_.push_back(unk_token);
    v.unk_id_ = static_cast<int>(v.tokens_.size() - 1);
    v.ids_.emplace(unk_token, v.unk_id_);
  } else {
    v.unk_id_ = it->second;
  }
  return v;
}

Vocabulary Vocabulary::load(const std::string& path, const std::string& unk_token) {
  const std::string text = read_whole(path);
  std::vector<std::string> tokens;
  if (ends_with(path, ".json")) {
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
    // Blank lines count as tokens, which keeps ids equal to line positions: "a\n\nb\n" gives "a",
    // "" and "b" with ids 0, 1 and 2.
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
    for (const auto& t : tokens)
      if (t.empty() || t.back() != '\r') {
        all_cr = false;
        break;
      }
    // "a\r\nb\r\n" becomes "a" and "b", but in "a\r\nb" the last line has no \r, so the first
    // token stays "a\r".
    if (all_cr)
      for (auto& t : tokens) t.pop_back();
  }
  return from_tokens(std::move(tokens), unk_token);
}

int Vocabulary::id(const std::string& token) const {
  auto it = ids_.find(token);
  return it == ids_.end() ? unk_id_ : it->second;
}

const std::string& Vocabulary::token(int id) const {
  if (id < 0 || id >= size()) throw std::runtime_error("token id " + std::to_string(id) + " is outside the vocabulary");
  return tokens_[static_cast<std::size_t>(id)];
}

}  // namespace zemo::nmt
