// Source-language detection: certain script rules first, no guess on very
// short Latin-letter text, then the statistical identifier above a
// confidence threshold; otherwise the caller's fallback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zemo {

// Number of characters (code points) the identifier looks at.
inline constexpr std::size_t DETECT_MAX_CHARS = 6000;
// Identifier answers below this confidence give the fallback.
inline constexpr double DETECT_THRESHOLD = 0.7;

// Returns "ja", "ko" or "zh" from a script rule, the normalised fallback, or
// the identifier's code normalised by code(). Throws code()'s ModelError for
// an unclear fallback (before looking at the text) and ModelError
// "请输入需要识别的文字。" for empty or white-space-only text.
std::string detect(std::string_view text, std::string_view fallback = "en");

namespace detection_testing {
// Replaces the shared identifier's classification for tests (an empty
// function restores it); the replacement runs under the detection lock.
using Classifier = std::function<std::pair<std::string, double>(std::string_view)>;
void set_classifier(Classifier classifier);
// Whether the shared identifier has been built in this process.
bool identifier_built();
}  // namespace detection_testing

}  // namespace zemo
