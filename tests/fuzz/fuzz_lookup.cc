// The look-up answers: community and Oxford entries, and the chat-completions
// answer of the context explanation (through a fetch that returns the
// input). The first byte picks the parser. Bad answers are LookupError_ or
// a JSON syntax error, nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "desktop/core/context.h"
#include "desktop/core/lookup.h"

namespace d = zemo::desktop;

namespace {

void check(const d::LookupEntry& e) {
  if (e.definitions.size() > 6 || e.examples.size() > 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        check(d::parse_community(answer, "word"));
        break;
      case 1:
        check(d::parse_oxford(answer, "word"));
        break;
      default: {
        d::Fetch fetch = [&](const d::Request&, double) { return answer; };
        std::string text = d::context("a word", "https://127.0.0.1/v1", "model", "key", fetch);
        if (text.empty()) std::abort();
        break;
      }
    }
  } catch (const d::LookupError_&) {
  } catch (const nlohmann::json::parse_error&) {
  }
  return 0;
}
