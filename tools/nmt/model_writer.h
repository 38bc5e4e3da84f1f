// Writes model directories in the runtime's format (model.bin of binary
// versions 1 to 6, config.json, vocabularies), and builds small random
// Transformer models of every supported variant for tests and experiments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nmt/model_file.h"

namespace zemo::nmt::writer {

struct Tensor {
  DType dtype = DType::f32;
  std::vector<std::uint32_t> shape;
  std::vector<std::uint8_t> bytes;

  static Tensor f32(std::vector<std::uint32_t> shape, const std::vector<float>& v);
  static Tensor f16(std::vector<std::uint32_t> shape, const std::vector<float>& v);  // rounded to half
  static Tensor i8(std::vector<std::uint32_t> shape, const std::vector<std::int8_t>& v);
  static Tensor i16(std::vector<std::uint32_t> shape, const std::vector<std::int16_t>& v);
  static Tensor scalar_i8(int v);
  static Tensor scalar_i16(int v);
  static Tensor scalar_f32(float v);
  static Tensor string(const std::string& s);  // rank-1 int8 bytes
};

struct ModelBin {
  std::uint32_t binary_version = 6;
  std::string spec_name = "TransformerSpec";  // not written before version 2
  std::uint32_t spec_revision = 7;
  std::map<std::string, Tensor> variables;    // written sorted by name
  std::map<std::string, std::string> aliases; // alias → stored name (version ≥ 3)
};

// Serialises `m` (versions < 4 use the item-size form, which cannot hold
// float16 or int32). Throws std::runtime_error for what the version cannot express.
std::vector<std::uint8_t> serialize(const ModelBin& m);
void write_model_bin(const std::filesystem::path& path, const ModelBin& m);

// Vocabulary files: .json array or one token a line.
void write_vocabulary(const std::filesystem::path& path, const std::vector<std::string>& tokens);

// ------------------------------------------------------- tiny random models

enum class Positions { generated, stored_sinusoid, learned };
enum class WeightType { f32, f16, i16, i8 };

struct TinyOptions {
  int encoder_layers = 2, decoder_layers = 2;
  int d_model = 16, heads = 2, ffn = 32;
  int source_vocab = 40, target_vocab = 40;  // including the four specials
  bool shared_vocab = true;                  // one vocabulary (source_vocab used for both)
  bool shared_embeddings = true;             // encoder/decoder embeddings equal (needs shared_vocab)
  bool tied_projection = true;               // projection = decoder embeddings
  bool pre_norm = true;
  int activation = 0;                        // model.bin activation code
  Positions positions = Positions::generated;
  int position_rows = 64;                    // stored tables
  bool biases = true;                        // attention and FFN linears
  bool projection_bias = true;
  bool scale_embeddings = true;
  std::optional<float> layer_norm_epsilon;   // config.json (version 6 only)
  WeightType weight_type = WeightType::f32;
  std::uint32_t binary_version = 6;          // 1..6; decides names, attributes and config
  bool json_vocabulary = true;
  std::uint64_t seed = 1;
  float weight_std = 0.5f;                   // larger values make outputs less flat
  float eos_bias = 0.0f;                     // added to the end token's output bias
  // > 0: every self-attention has relative position tables with this
  // clipping distance (and there is no position table; `positions` is
  // ignored). Binary version 3 or newer.
  int relative_positions = 0;
  bool relative_values_alias = true;         // values table = keys table, as OpenNMT-py writes it
};

// Float weights under the current names, the vocabularies and the options.
struct TinyModel {
  TinyOptions options;
  std::map<std::string, std::vector<float>> weights;  // every tensor, as the runtime should see it
  std::map<std::string, std::vector<std::uint32_t>> shapes;
  std::vector<std::string> source_tokens, target_tokens;
};

// Random weights (deterministic in options.seed). Weights stored as float16,
// int16 or int8 are replaced by their dequantised values, so `weights`
// always holds what a float32 runtime computes with.
TinyModel make_tiny_model(const TinyOptions& options);

// Writes `model` as a model directory (model.bin, config.json for version 6,
// vocabularies). Older versions get the names and attribute layout of their time.
void write_tiny_model(const std::filesystem::path& dir, const TinyModel& model);

// The ModelBin write_tiny_model would write (for tests that corrupt it).
ModelBin tiny_model_bin(const TinyModel& model);

}  // namespace zemo::nmt::writer
