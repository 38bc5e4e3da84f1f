// Multinomial naive Bayes language identifier over byte n-gram features.
// A byte automaton counts the features of a text's UTF-8 bytes; a table of
// per-feature, per-class log-probabilities plus class priors scores the
// classes. The model comes from langid/record.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "langid/record.h"

namespace zemo::langid {

// Default of the normalisation switch.
inline constexpr bool NORM_PROBS = false;

// The embedded model text (base64 of one bzip2 stream of the record).
std::string_view model();

using Result = std::pair<std::string, double>;
using Ranking = std::vector<Result>;

class LanguageIdentifier {
 public:
  // Model text as characters or bytes; line breaks anywhere are harmless.
  static LanguageIdentifier from_modelstring(std::string_view text, bool norm_probs = NORM_PROBS);
  static LanguageIdentifier from_modelstring(std::u32string_view text, bool norm_probs = NORM_PROBS);
  // Reads the file whole; its error passes on.
  static LanguageIdentifier from_modelpath(const std::filesystem::path& path, bool norm_probs = NORM_PROBS);

  // nb_ptc: nb_numfeats × classes values, feature-major. Validates shapes,
  // state numbers and feature indices, so no text can read outside a table.
  LanguageIdentifier(std::vector<float> nb_ptc, std::vector<float> nb_pc, std::size_t nb_numfeats,
                     std::vector<std::string> nb_classes, std::vector<std::uint16_t> tk_nextmove,
                     OutputMap tk_output, bool norm_probs = NORM_PROBS);

  // Restricts the classes in force (always from the full model, in model
  // class order), or restores all of them when given nothing. An unknown
  // code raises std::invalid_argument("Unknown language code X") first.
  void set_languages(const std::optional<std::vector<std::string>>& langs = std::nullopt);

  // Text as bytes (used as they stand) or as characters (encoded as UTF-8;
  // a lone surrogate keeps its three-byte form, a value above U+10FFFF
  // becomes U+FFFD).
  std::vector<std::uint32_t> instance2fv(std::string_view text) const;
  std::vector<std::uint32_t> instance2fv(std::u32string_view text) const;
  std::vector<double> nb_classprobs(const std::vector<std::uint32_t>& fv) const;

  Result classify(std::string_view text) const;
  Result classify(std::u32string_view text) const;
  Ranking rank(std::string_view text) const;
  Ranking rank(std::u32string_view text) const;
  std::pair<std::filesystem::path, Result> cl_path(const std::filesystem::path& path) const;
  std::pair<std::filesystem::path, Ranking> rank_path(const std::filesystem::path& path) const;

  const std::vector<std::string>& nb_classes() const { return classes_; }
  const std::vector<float>& nb_pc() const { return pc_; }
  std::size_t nb_numfeats() const { return numfeats_; }
  std::size_t num_states() const { return states_; }
  bool norm_probs() const { return norm_probs_; }
  const std::vector<std::string>& full_classes() const { return full_classes_; }

 private:
  LanguageIdentifier(ModelRecord&& m, FlatOutputs&& flat, bool norm_probs);
  void check_tables(const std::vector<std::uint16_t>& nextmove);
  void build_columns(std::vector<std::uint16_t>&& nextmove);
  using FeatureCount = std::pair<std::uint32_t, std::uint32_t>;  // feature, count
  std::vector<FeatureCount> sparse_counts(std::string_view text) const;
  std::vector<double> classprobs(const std::vector<FeatureCount>& present) const;
  std::vector<double> scores(std::string_view bytes) const;
  std::vector<double> normalise(std::vector<double> s) const;

  // Full model.
  std::vector<float> full_ptc_;
  std::vector<float> full_pc_;
  std::vector<std::string> full_classes_;
  std::size_t numfeats_;
  // Classes in force; ptc_ is empty while the full model is in force.
  std::vector<float> ptc_;
  std::vector<float> pc_;
  std::vector<std::string> classes_;
  // Automaton, with the output map flattened for the counting loop. The
  // S × 256 table is held column by column, each distinct column once: the
  // entry for state s and byte b is columns_[column_of_[b] + s]. The
  // counting loop then finds an entry as "the byte's column plus the state"
  // with no arithmetic on the state, and the entries a text uses spread
  // over the cache's sets.
  std::size_t states_ = 0;
  std::size_t stride_ = 0;              // entries per column, >= states_
  std::vector<std::uint16_t> columns_;  // distinct columns × stride_
  std::array<std::uint32_t, 256> column_of_{};
  std::vector<std::uint32_t> out_states_;   // states with a non-empty list, ascending
  std::vector<std::uint32_t> out_offsets_;  // per entry of out_states_, into out_feats_ (+1 at the end)
  std::vector<std::uint32_t> out_feats_;
  bool norm_probs_;
};

// The process-wide default identifier (normalisation off), created on first
// use; like the identifier itself it takes no lock.
Result classify(std::string_view text);
Ranking rank(std::string_view text);
void set_languages(const std::optional<std::vector<std::string>>& langs = std::nullopt);
std::pair<std::filesystem::path, Result> cl_path(const std::filesystem::path& path);
std::pair<std::filesystem::path, Ranking> rank_path(const std::filesystem::path& path);
// Replaces the default identifier, from the file at `path` or the embedded model.
void load_model(const std::optional<std::filesystem::path>& path = std::nullopt);

// Developer diagnostics: silent unless ZEMO_LANGID_DEBUG is set in the
// environment (any value; "info" shows only info lines). Never user text.
void log_debug(const std::string& line);
void log_info(const std::string& line);

}  // namespace zemo::langid
