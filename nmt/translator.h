// The whole public surface of the inference runtime: load a translator from a
// model directory and translate batches of token lists.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zemo::nmt {

struct TranslatorOptions {
  std::string device = "cpu";          // only "cpu"
  std::string compute_type = "int8";   // "int8" or "float32" ("default" = as stored)
  int inter_threads = 1;
  int intra_threads = 2;
};

struct TranslationOptions {
  int beam_size = 4;
  int max_decoding_length = 512;
  float length_penalty = 1.0f;
  bool return_scores = true;
  int num_hypotheses = 1;        // how many of the best hypotheses to return (at most beam_size)
  int min_decoding_length = 1;   // the end token is barred before this many output positions
  int max_input_length = 1024;   // source tokens kept (0: all)
};

struct Hypothesis {
  std::vector<std::string> tokens;
  float score = 0.0f;
};

struct TranslationResult {
  std::vector<std::string> tokens;  // best hypothesis, target prefix included, end token excluded
  float score = 0.0f;
  std::vector<Hypothesis> hypotheses;  // the num_hypotheses best, best first (the first is tokens/score)
};

// Counters of the work done so far by one translator (for benchmarks).
struct TranslatorStats {
  long long generated_tokens = 0;  // returned target tokens, prefix excluded
  double gemm_seconds = 0;         // time inside GEMM calls, when profiling is on
  // Decoder steps, when profiling is on: their time, the time of their
  // GEMMs, and the multiply-adds and weight bytes of those GEMMs.
  long long decoder_steps = 0;
  double decoder_seconds = 0, decoder_gemm_seconds = 0;
  long long decoder_macs = 0, decoder_weight_bytes = 0;
  // Time of each part of the work around the decoder's GEMMs (name,
  // seconds), when profiling is on; see nmt/transformer.h.
  std::vector<std::pair<std::string, double>> parts;
};

// model.bin was shortened or modified by someone else after it was mapped
// (during the load or a translation): the results are not trustworthy and
// are dropped. Loading the file again gives its new state.
class ModelFileChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Translator {
 public:
  // Loads `model_dir` (config.json, model.bin, vocabularies). Throws
  // std::runtime_error with a clear message for anything it cannot run.
  Translator(const std::string& model_dir, const TranslatorOptions& options = {});
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // `target_prefix`, when given, holds one token list per batch item (an
  // empty list means no prefix for that item). Throws ModelFileChanged when
  // model.bin changed on disk since it was loaded.
  std::vector<TranslationResult> translate_batch(
      const std::vector<std::vector<std::string>>& source, const TranslationOptions& options = {},
      const std::vector<std::vector<std::string>>* target_prefix = nullptr);

  // Turns on timing of the GEMM calls (a little overhead per call).
  void set_profiling(bool on);
  TranslatorStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemo::nmt
