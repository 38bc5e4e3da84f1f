/*
 * Stateless helpers over their arguments: two read a list of language pairs, one trims a string,
 * and one judges a list of clipboard format numbers.
 */
#include "desktop/core/logic.h"

#include <algorithm>

#include "common/utf8.h"

namespace zemo::desktop {

std::vector<std::string> language_codes(const std::vector<PairRecord>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) {
    if (!p.source.empty()) out.push_back(p.source);
    if (!p.target.empty()) out.push_back(p.target);
  }
  // std::string compares bytes as unsigned, which is code-point order in UTF-8.
  std::sort(out.begin(), out.end());
  // std::unique drops only equal neighbours, so it depends on the sort above: zh, en, zh becomes
  // en, zh, zh and then en, zh.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool pair_available(const std::vector<PairRecord>& pairs, std::string_view source, std::string_view target) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [&](const PairRecord& p) { return p.source == source && p.target == target; });
}

std::string clean_translation(std::string_view text) { return std::string(zemo::utf8::strip(text)); }

bool clipboard_formats_are_safe(const std::vector<std::uint32_t>& formats) {
  return formats.empty() || (formats.size() == 1 && formats[0] == CF_UNICODETEXT_FORMAT);
}

}  // namespace zemo::desktop
