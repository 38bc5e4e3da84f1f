// The runtime's model directory loader: config.json, model.bin of every
// binary version, vocabularies (text and JSON), written from the fuzz input
// (see nmt_input.h). Loading fails with a clear std::runtime_error, or the
// model translates one short input without fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "nmt/translator.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/nmt_input.h"

namespace stdfs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zemo::fuzz::kModelFiles;
  using zemo::fuzz::kSectionMark;
  static const stdfs::path dir = zemo::fuzz::scratch_dir() / "model";
  if (size == 0) return 0;
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const std::uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t at = rest.find(kSectionMark); at != std::string_view::npos;) {
    std::size_t begin = at + kSectionMark.size();
    if (begin >= rest.size()) break;
    const auto file = static_cast<unsigned char>(rest[begin]) % kModelFiles.size();
    std::size_t next = rest.find(kSectionMark, begin + 1);
    std::string_view body = rest.substr(begin + 1, next == std::string_view::npos ? next : next - begin - 1);
    std::ofstream(dir / kModelFiles[file], std::ios::binary | std::ios::app)
        .write(body.data(), static_cast<std::streamsize>(body.size()));
    at = next;
  }

  zemo::nmt::TranslatorOptions topt;
  topt.compute_type = (options & 1) ? "float32" : (options & 2) ? "default" : "int8";
  topt.intra_threads = 1;
  try {
    zemo::nmt::Translator translator(dir.string(), topt);
    zemo::nmt::TranslationOptions o;
    o.beam_size = 1 + ((options >> 2) & 1);
    o.num_hypotheses = o.beam_size;
    o.max_decoding_length = 6;
    o.max_input_length = 8;
    std::vector<std::vector<std::string>> source = {{"a", "b", "</s>"}, {}};
    std::vector<std::vector<std::string>> prefix = {{"a"}, {}};
    auto results = translator.translate_batch(source, o, (options & 8) ? &prefix : nullptr);
    if (results.size() != source.size()) std::abort();
    for (const auto& r : results)
      if (r.tokens.size() > 8 || r.hypotheses.empty()) std::abort();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::runtime_error& e) {
    // A clear refusal of the model (shown with ZEMO_FUZZ_DEBUG set).
    if (std::getenv("ZEMO_FUZZ_DEBUG")) std::fprintf(stderr, "refused: %s\n", e.what());
  }
  return 0;
}
