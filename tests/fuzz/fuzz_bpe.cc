// BPE merge codes and segmentation. The input is a codes file, then (after
// the first NUL byte) words to segment. A malformed codes file must end in
// the specified error lines and status, which the exit hook turns into an
// exception here instead of ending the fuzzing process.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "bpe/bpe.h"

namespace {

struct CodesExit {
  int status;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zemo::bpe::set_exit_handler([](int status) { throw CodesExit{status}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t nul = all.find('\0');
  std::string codes_text(all.substr(0, nul));
  std::string_view words = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  // The byte after the NUL picks merges limit and glossaries.
  int merges = -1;
  std::optional<std::vector<std::string>> glossaries;
  if (!words.empty()) {
    unsigned char mode = static_cast<unsigned char>(words.front());
    words.remove_prefix(1);
    if (mode & 1) merges = mode >> 4;
    if (mode & 2) glossaries = std::vector<std::string>{"abc", "x+y", "[0-9]+"};
  }
  std::istringstream in(codes_text);
  std::optional<zemo::bpe::BPE> bpe;
  try {
    bpe.emplace(in, merges, "@@", std::nullopt, glossaries);
  } catch (const CodesExit& e) {
    if (e.status != 1) std::abort();
    return 0;
  } catch (const zemo::bpe::NotImplementedError&) {
    return 0;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Any other refusal is a clear error too.
    return 0;
  }
  try {
    bpe->segment(words);
    bpe->process_line(words);
    bpe->segment(words, 0.5);
  } catch (const zemo::bpe::NotImplementedError&) {
  }
  return 0;
}
