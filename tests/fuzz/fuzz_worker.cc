// Worker request lines against an engine on a scratch store with no network.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "offline/engine.h"
#include "offline/worker.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Catalogue and download requests must fail fast instead of reaching out.
  setenv("ZEMO_INDEX_URL", "https://127.0.0.1:9/index.json", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zemo::ZemoEngine engine(zemo::fuzz::scratch_dir() / "store");
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string answer = zemo::answer_request_line(engine, line, false, nullptr);
  if (answer.empty() || answer.front() != '{' || answer.find('\n') != std::string::npos) std::abort();
  if (zemo::fuzz::has_entry_with_prefix(engine.root, ".install-") ||
      zemo::fuzz::has_entry_with_prefix(engine.root, ".fetch-"))
    std::abort();
  return 0;
}
