// Writes the model-text seeds of fuzz_langid_model through the record
// writer itself, so they follow its format.
//   make_langid_seeds OUTPUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "langid/record.h"

namespace stdfs = std::filesystem;
using zemo::langid::ModelRecord;

namespace {

void put(const stdfs::path& out, const std::string& name, const std::string& text) {
  std::ofstream(out / name, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_langid_seeds OUTPUT_DIR\n");
    return 2;
  }
  const stdfs::path out = argv[1];
  stdfs::create_directories(out);
  // Two classes, three features; states 1-3 follow 'a', 'b', 'c' from any state.
  ModelRecord r;
  r.nb_ptc = {-1.0f, -2.0f, -2.0f, -1.0f, -1.5f, -1.5f};
  r.nb_pc = {-0.7f, -0.7f};
  r.nb_classes = {"en", "fr"};
  r.tk_nextmove.assign(4 * 256, 0);
  for (int s = 0; s < 4; ++s)
    for (int c = 0; c < 3; ++c) r.tk_nextmove[s * 256 + 'a' + c] = static_cast<std::uint16_t>(1 + c);
  r.tk_output = {{1, {0}}, {2, {1}}, {3, {2, 0}}};
  put(out, "tiny", zemo::langid::encode_model_text(r));
  put(out, "tiny_row_bases", zemo::langid::encode_model_text(r, {-1, 0, 0, 0}));
  // Three classes, a code book of repeated weights.
  ModelRecord k = r;
  k.nb_classes = {"en", "fr", "de"};
  k.nb_pc = {-1.1f, -1.1f, -1.1f};
  k.nb_ptc = {-1.0f, -2.0f, -1.0f, -2.0f, -1.0f, -2.0f, -1.0f, -1.0f, -2.0f};
  put(out, "three_classes", zemo::langid::encode_model_text(k, {}, 1));
  return 0;
}
