// Traditional Chinese characters mapped to Simplified ones by the system's
// own converter: OpenCC's t2s configuration on POSIX (ZEMO_OPENCC_DIR, then
// the usual data directories), LCMapStringEx on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zemo::platform {

// `text` must be valid UTF-8. Nothing when no converter is available or it
// failed.
std::optional<std::string> simplified_chinese(std::string_view text);

}  // namespace zemo::platform
