// The text rules of translation: paragraphs, sentences, pieces of at most
// 250 code points, and joining; plus an observation point for model loads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::pipeline {

inline constexpr std::size_t MAX_TEXT = 6000;   // code points per request
inline constexpr std::size_t PIECE_WIDTH = 250;  // code points per batch item

// At every line feed; a carriage return stays with its paragraph.
std::vector<std::string> split_paragraphs(std::string_view text);

// A sentence ends after . ! ? followed by white space (the run is dropped)
// and directly after 。！？ (nothing dropped). May yield empty sentences.
std::vector<std::string> split_sentences(std::string_view paragraph);

// Greedy wrapping at runs of ASCII white space after tab expansion; words
// longer than the width are cut. White space only gives no pieces.
std::vector<std::string> wrap(std::string_view sentence, std::size_t width = PIECE_WIDTH);

// "" for zh, zt and ja, " " otherwise.
std::string_view joiner(std::string_view target);

// The decoded text of one item: the prefix removed once from the front,
// then white space trimmed.
std::string finish_item(std::string decoded, std::string_view prefix);

// Observation points for tests and diagnostics; they change nothing.
// on_load: after every successful model load, with the package directory.
// on_batch: before each paragraph's batch, with its pieces of text.
struct Observer {
  std::function<void(const std::filesystem::path& package)> on_load;
  std::function<void(const std::vector<std::string>& pieces)> on_batch;
};
void set_observer(Observer observer);

}  // namespace zemo::pipeline
