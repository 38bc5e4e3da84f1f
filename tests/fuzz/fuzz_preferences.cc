// Preference files of any content: loading never fails and always gives
// exactly the default keys with values of the default kinds; the file
// written from the result loads back to the same values.
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "desktop/core/preferences.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = zemo::desktop;
  static const auto file = zemo::fuzz::scratch_dir() / "preferences.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  d::Preferences p = d::load_preferences(file);
  if (p.size() != d::DEFAULTS.size()) std::abort();
  auto it = p.begin();
  for (auto def = d::DEFAULTS.begin(); def != d::DEFAULTS.end(); ++def, ++it)
    if (it.key() != def.key() || it->type() != def->type()) std::abort();
  d::save_preferences(p, file, "\n");
  if (d::load_preferences(file) != p) std::abort();
  return 0;
}
