// The identifier's model text: base64, one bzip2 stream, the record. It
// either fails with ModelFormatError or gives an identifier that classifies
// a short text.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "langid/identifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto id = zemo::langid::LanguageIdentifier::from_modelstring(text);
    auto r = id.classify("Ceci est une phrase. This is a sentence. 这是一个句子。");
    auto ranking = id.rank(text.substr(0, 64));
    if (ranking.size() != id.nb_classes().size()) std::abort();
    (void)r;
  } catch (const zemo::langid::ModelFormatError&) {
  } catch (const std::bad_alloc&) {
    throw;
  }
  return 0;
}
