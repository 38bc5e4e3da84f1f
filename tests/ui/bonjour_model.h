// A small model that answers "Bonjour" to anything: every layer's weights
// are zero, so the decoder's state at step t is the layer norm of its
// learned position row t alone, and the projection rows of the pieces
// "▁Bon", "j", "our" and then the end token are exactly those states. It
// checks the road of a request through a real package, not translation.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#include "tools/nmt/model_writer.h"

namespace zemo::desktop::test {

inline void write_bonjour_package(const std::filesystem::path& store) {
  namespace w = zemo::nmt::writer;
  w::TinyOptions o;
  o.d_model = 16;
  o.heads = 2;
  o.ffn = 16;
  o.positions = w::Positions::learned;
  o.position_rows = 16;
  o.tied_projection = false;
  o.scale_embeddings = false;
  o.pre_norm = true;
  w::TinyModel m = w::make_tiny_model(o);
  for (auto& [name, values] : m.weights) {
    bool gamma = name.size() >= 6 && name.compare(name.size() - 6, 6, "/gamma") == 0;
    std::fill(values.begin(), values.end(), gamma ? 1.0f : 0.0f);
  }
  const std::vector<std::string> answer = {"▁Bon", "j", "our"};
  std::size_t end = 0, next = 0;
  for (std::size_t i = 0; i < m.target_tokens.size(); ++i) {
    const std::string& t = m.target_tokens[i];
    if (t == "</s>") end = i;
    if (t == "<s>" || t == "</s>" || t == "<unk>" || t == "<blank>") continue;
    m.target_tokens[i] = next < answer.size() ? answer[next] : "▁x" + std::to_string(i);
    ++next;
  }
  m.source_tokens = m.target_tokens;
  const int d = o.d_model;
  auto& positions = m.weights["decoder/position_encodings/encodings"];
  auto& projection = m.weights["decoder/projection/weight"];
  // Row t: +1 and -1 in a pair of its own (zero mean, so the layer norm only scales it).
  auto token_at = [&](int step) {
    if (step >= 3) return end;
    for (std::size_t i = 0; i < m.target_tokens.size(); ++i)
      if (m.target_tokens[i] == answer[step]) return i;
    return end;
  };
  for (int t = 0; t < 4; ++t) {
    positions[t * d + 2 * t] = 1.0f;
    positions[t * d + 2 * t + 1] = -1.0f;
    std::size_t tok = token_at(t);
    projection[tok * d + 2 * t] = 2.0f;
    projection[tok * d + 2 * t + 1] = -2.0f;
  }
  auto dir = store / "en_fr";
  std::filesystem::create_directories(dir / "model");
  w::write_tiny_model(dir / "model", m);
  std::filesystem::copy_file(zemo::test::shared_dir() / "ct2/fixtures/toy-enfr-int8/model/sentencepiece.model",
                             dir / "sentencepiece.model");
  zemo::test::write_file(dir / "metadata.json",
                         nlohmann::json{{"package_version", "1.0"}, {"from_code", "en"}, {"to_code", "fr"}}.dump());
}

}  // namespace zemo::desktop::test
