// zemo-nmt-write: writes a small random Transformer model directory of a
// chosen variant (for tests, experiments and format checks).
//
//   zemo-nmt-write OUTPUT_DIR [--version 1..6] [--weights f32|f16|i16|i8]
//       [--layers E,D] [--d-model N] [--heads N] [--ffn N] [--vocab N[,M]]
//       [--post-norm] [--activation CODE] [--positions generated|sinusoid|learned]
//       [--separate-vocab] [--separate-embeddings] [--untied] [--no-bias]
//       [--no-scale] [--txt-vocab] [--epsilon X] [--seed N] [--eos-bias X]
//       [--relative-positions N [--separate-relative-values]]
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tools/nmt/model_writer.h"
#include "common/platform/self.h"

// Options are applied from left to right onto the defaults of TinyOptions, so a later flag
// overrides an earlier one. Every failure, from parsing to writing, arrives as an exception and
// ends as one line on stderr and exit status 1.
int main(int argc, char** argv) {
  zemo::platform::binary_standard_streams();
  using namespace zemo::nmt::writer;
  try {
    // The directory must come first; a leading dash there means that an option was given in its
    // place.
    if (argc < 2 || argv[1][0] == '-') throw std::runtime_error("usage: zemo-nmt-write OUTPUT_DIR [options]");
    TinyOptions o;
    for (int i = 2; i < argc; ++i) {
      std::string f = argv[i];
      // Takes the next argument and advances the loop index through the reference capture, so the
      // loop does not read the value as an option. Each call consumes one argument, so a branch
      // must call it just once.
      auto val = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(f + " needs a value");
        return argv[++i];
      };
      if (f == "--version") o.binary_version = static_cast<std::uint32_t>(std::stoul(val()));
      else if (f == "--weights") {
        std::string w = val();
        o.weight_type = w == "f16" ? WeightType::f16 : w == "i16" ? WeightType::i16 : w == "i8" ? WeightType::i8
                        : w == "f32" ? WeightType::f32 : throw std::runtime_error("unknown weight type " + w);
      } else if (f == "--layers") {
        std::string v = val();
        // Without a comma find returns npos, substr then yields the whole string, and the one
        // number serves both sides. "3,1" gives 3 encoder layers and 1 decoder layer, "3" gives 3
        // of each.
        auto c = v.find(',');
        o.encoder_layers = std::stoi(v.substr(0, c));
        o.decoder_layers = c == std::string::npos ? o.encoder_layers : std::stoi(v.substr(c + 1));
      } else if (f == "--d-model") o.d_model = std::stoi(val());
      else if (f == "--heads") o.heads = std::stoi(val());
      else if (f == "--ffn") o.ffn = std::stoi(val());
      else if (f == "--vocab") {
        std::string v = val();
        auto c = v.find(',');
        o.source_vocab = std::stoi(v.substr(0, c));
        // The second size matters only together with --separate-vocab, since a shared vocabulary
        // takes its size from the first.
        o.target_vocab = c == std::string::npos ? o.source_vocab : std::stoi(v.substr(c + 1));
      } else if (f == "--post-norm") o.pre_norm = false;
      else if (f == "--activation") o.activation = std::stoi(val());
      else if (f == "--positions") {
        std::string p = val();
        o.positions = p == "sinusoid" ? Positions::stored_sinusoid : p == "learned" ? Positions::learned
                      : p == "generated" ? Positions::generated : throw std::runtime_error("unknown positions " + p);
      } else if (f == "--separate-vocab") {
        o.shared_vocab = false;
        // Embeddings cannot be shared across two vocabularies, and make_tiny_model would reject
        // the pair, so this flag clears both.
        o.shared_embeddings = false;
      } else if (f == "--separate-embeddings") o.shared_embeddings = false;
      else if (f == "--untied") o.tied_projection = false;
      else if (f == "--no-bias") o.biases = false;
      else if (f == "--no-scale") o.scale_embeddings = false;
      else if (f == "--txt-vocab") o.json_vocabulary = false;
      else if (f == "--epsilon") o.layer_norm_epsilon = std::stof(val());
      else if (f == "--seed") o.seed = std::stoull(val());
      else if (f == "--eos-bias") o.eos_bias = std::stof(val());
      else if (f == "--relative-positions") o.relative_positions = std::stoi(val());
      else if (f == "--separate-relative-values") o.relative_values_alias = false;
      else throw std::runtime_error("unknown option " + f);
    }
    // The model is built completely before write_tiny_model starts, so a rejected combination of
    // options leaves no directory behind.
    write_tiny_model(argv[1], make_tiny_model(o));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zemo-nmt-write: %s\n", e.what());
    return 1;
  }
  return 0;
}
