// Small platform-neutral rules of the client: codes of a pair list, direct
// pairs, trimming a translation, and which clipboard contents may be touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "offline/codes.h"

namespace zemo::desktop {

// Distinct non-empty sources and targets, ascending by code point.
std::vector<std::string> language_codes(const std::vector<PairRecord>& pairs);

// True only for a record with exactly this source and target.
bool pair_available(const std::vector<PairRecord>& pairs, std::string_view source, std::string_view target);

// Unicode white space removed at both ends, nothing else.
std::string clean_translation(std::string_view text);

inline constexpr std::uint32_t CF_UNICODETEXT_FORMAT = 13;

// True only for no formats at all, or for exactly one: CF_UNICODETEXT.
bool clipboard_formats_are_safe(const std::vector<std::uint32_t>& formats);

}  // namespace zemo::desktop
