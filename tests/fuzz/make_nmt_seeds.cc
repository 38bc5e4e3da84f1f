// Writes the seed corpus of fuzz_nmt: tiny models of every binary version,
// weight type, position kind and vocabulary form, packed as nmt_input.h describes.
//   make_nmt_seeds OUTPUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/fuzz/nmt_input.h"
#include "tools/nmt/model_writer.h"

namespace stdfs = std::filesystem;
using namespace zemo::nmt::writer;

namespace {

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `edit`, when given, changes the model.bin before it is written.
void pack(const stdfs::path& out, const std::string& name, const TinyOptions& o, char options,
          const std::function<void(ModelBin&)>& edit = {}) {
  const stdfs::path dir = out / (".tmp-" + name);
  stdfs::remove_all(dir);
  const TinyModel model = make_tiny_model(o);
  write_tiny_model(dir, model);
  if (edit) {
    ModelBin bin = tiny_model_bin(model);
    edit(bin);
    write_model_bin(dir / "model.bin", bin);
  }
  std::string packed(1, options);
  for (std::size_t i = 0; i < zemo::fuzz::kModelFiles.size(); ++i) {
    stdfs::path p = dir / zemo::fuzz::kModelFiles[i];
    if (!stdfs::exists(p)) continue;
    packed += zemo::fuzz::kSectionMark;
    packed += static_cast<char>(i);
    packed += read(p);
  }
  stdfs::remove_all(dir);
  std::ofstream(out / name, std::ios::binary) << packed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_nmt_seeds OUTPUT_DIR\n");
    return 2;
  }
  const stdfs::path out = argv[1];
  stdfs::create_directories(out);
  TinyOptions base;
  base.encoder_layers = 1;
  base.decoder_layers = 1;
  base.d_model = 8;
  base.heads = 8;  // versions 1 and 2 describe 8-head models only
  base.ffn = 8;
  base.source_vocab = 8;
  base.target_vocab = 8;
  for (std::uint32_t v = 1; v <= 6; ++v) {
    TinyOptions o = base;
    o.binary_version = v;
    o.json_vocabulary = v % 2 == 0;
    pack(out, "v" + std::to_string(v), o, 0);
  }
  const std::pair<const char*, WeightType> types[] = {
      {"f16", WeightType::f16}, {"i16", WeightType::i16}, {"i8", WeightType::i8}};
  for (const auto& [name, t] : types) {
    TinyOptions o = base;
    o.weight_type = t;
    pack(out, std::string("weights_") + name, o, 2);
  }
  {
    TinyOptions o = base;
    o.shared_vocab = false;
    o.shared_embeddings = false;
    o.tied_projection = false;
    o.target_vocab = 7;
    o.positions = Positions::learned;
    o.position_rows = 12;
    o.pre_norm = false;
    o.json_vocabulary = false;
    pack(out, "separate_vocabularies", o, 1 | 4 | 8);
  }
  {
    TinyOptions o = base;
    o.positions = Positions::stored_sinusoid;
    o.position_rows = 12;
    o.activation = 1;
    o.biases = false;
    o.projection_bias = false;
    o.layer_norm_epsilon = 1e-6f;
    pack(out, "sinusoid_no_bias", o, 4);
  }
  {
    // Relative position tables in every self-attention, no position table.
    TinyOptions o = base;
    o.heads = 2;
    o.relative_positions = 2;
    o.scale_embeddings = false;
    pack(out, "relative_positions", o, 4);
    o.relative_values_alias = false;
    o.weight_type = WeightType::i8;
    pack(out, "relative_positions_separate_values", o, 0);
    // A table with an even row count has no middle row.
    pack(out, "relative_even_rows", o, 0, [](ModelBin& b) {
      b.variables.at("decoder/layer_0/self_attention/relative_position_values").shape = {4, 4};
    });
  }
  // Hostile headers: dimensions far beyond the data, heads that do not
  // divide the model width, a negative head count.
  pack(out, "huge_dimensions", base, 0, [](ModelBin& b) {
    b.variables.at("decoder/embeddings/weight").shape = {0x7fffffffu, 0x7fffffffu};
  });
  pack(out, "heads_not_dividing", base, 0, [](ModelBin& b) {
    b.variables.at("encoder/num_heads") = Tensor::scalar_i16(3);
  });
  pack(out, "heads_negative", base, 0, [](ModelBin& b) {
    b.variables.at("decoder/num_heads") = Tensor::scalar_i16(-8);
  });
  return 0;
}
