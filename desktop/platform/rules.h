// Platform-neutral rules of the integrations that more than one platform
// unit needs (and tests check directly).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zemo::desktop {

// A selection as it enters the client: invalid UTF-8 repaired (each bad
// byte becomes U+FFFD), cut to CAPTURE_MAX_CHARS code points, then trimmed.
std::string cut_selection(std::string_view raw);

// The language a voice is looked for: "zt", "zh-Hans", "zh-Hant" → "zh",
// "pb" → "pt", "nb" → "no", then the part before the first hyphen.
std::string normalise_speech_language(std::string_view language);

// Net/DoubleClickTime from the value of an _XSETTINGS_SETTINGS property,
// nullopt when it is absent or the data is malformed.
std::optional<std::int64_t> xsettings_double_click_ms(std::string_view data);

// Default double-click time where the desktop publishes none.
inline constexpr std::int64_t DEFAULT_DOUBLE_CLICK_MS = 400;

}  // namespace zemo::desktop
