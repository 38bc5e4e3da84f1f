// PEP 440 version strings: parsing never faults, the normalised form parses
// back to an equal version, and ordering is consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "offline/pep440.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two versions: split at the first tab.
  std::size_t tab = text.find('\t');
  std::string_view a = text.substr(0, tab);
  std::string_view b = tab == std::string_view::npos ? std::string_view() : text.substr(tab + 1);
  auto va = zemo::Version::parse(a);
  auto vb = zemo::Version::parse(b);
  if (va) {
    auto again = zemo::Version::parse(va->str());
    if (!again || !(*again == *va) || again->str() != va->str()) std::abort();
  }
  if (va && vb) {
    auto ab = *va <=> *vb;
    auto ba = *vb <=> *va;
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  }
  return 0;
}
