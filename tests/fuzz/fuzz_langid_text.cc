// The embedded identifier on arbitrary bytes: instance2fv, classify, rank.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "langid/identifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto id = zemo::langid::LanguageIdentifier::from_modelstring(zemo::langid::model());
  static const auto normed = zemo::langid::LanguageIdentifier::from_modelstring(zemo::langid::model(), true);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fv = id.instance2fv(text);
  if (fv.size() != id.nb_numfeats()) std::abort();
  auto r = id.classify(text);
  if (r.first.empty()) std::abort();
  auto p = normed.classify(text);
  if (!(p.second >= 0.0 && p.second <= 1.0 + 1e-9)) std::abort();
  // The same bytes as code points (each byte one character).
  std::u32string wide(text.begin(), text.end());
  id.classify(wide);
  return 0;
}
