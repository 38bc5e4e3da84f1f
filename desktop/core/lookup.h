// Dictionary look-ups of the reading aids: page addresses, the community and
// Oxford entries reduced for display, the built-in slang notes, and the HTTPS
// transport shared with the AI context explanation.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zemo::desktop {

// A reader-facing failure of a look-up; the message is one complete
// Simplified Chinese sentence. JSON syntax errors of an answer are not
// LookupError_ but nlohmann::json::parse_error.
class LookupError_ : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LookupEntry {
  std::string source;
  std::vector<std::string> definitions;  // at most 6
  std::string url;
  std::string phonetic;
  std::vector<std::string> examples;  // at most 2
};

struct SlangNote {
  std::string_view term;  // lower case
  std::string_view chinese;
  std::string_view reference;
  std::string_view url;
};

inline constexpr std::string_view USER_AGENT = "zemo/0.6 (+https://github.com/zemo-reader/zemo)";
inline constexpr std::string_view EMPTY = "该来源暂未收录这个词。可打开官方词典或尝试语境解释。";
inline constexpr std::string_view NETWORK_FAILURE = "网络连接失败，请稍后重试。";
// A header value with a line break (for example a pasted key) is refused.
inline constexpr std::string_view INVALID_HEADER = "请求头含有无效字符，请检查填写的密钥和 App ID。";
inline constexpr std::string_view KEY_MISSING = "请先在设置里填写服务密钥。";
inline constexpr std::string_view OXFORD_SOURCE = "Oxford Dictionaries · 官方英文释义";
inline constexpr std::string_view COMMUNITY_SOURCE = "Free Dictionary API · 社区词典，非牛津";

inline constexpr std::array<SlangNote, 3> SLANG = {{
    {"rizz", "吸引人的魅力，尤其指恋爱或调情时的吸引力；rizz up 可指施展魅力追求某人。属于非正式用语。",
     "Merriam-Webster · 中文概述，非官方译文", "https://www.merriam-webster.com/slang/rizz"},
    {"no cap", "说真的、不骗人，用来强调自己说的是真话。常见于口语和网络交流，不是字面的“没有帽子”。",
     "Merriam-Webster · 中文概述，非官方译文", "https://www.merriam-webster.com/slang/no-cap"},
    {"cooked", "俚语语境中可指“完蛋了、处境很糟”。讨论食物时仍可能只是“煮熟的”，需结合句意判断。",
     "Merriam-Webster · 中文概述，非官方译文", "https://www.merriam-webster.com/slang/cooked"},
}};

// Soft hyphens removed, white space trimmed at both ends.
std::string clean(std::string_view text);
// Non-empty, at most 80 code points, at most 4 words, no CR or LF.
bool is_term(std::string_view text);
// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string component(std::string_view text);
// Full Unicode lower-casing (invalid UTF-8 becomes U+FFFD).
std::string lower(std::string_view text);

std::string oxford_url(std::string_view term);
std::string cambridge_url(std::string_view term);
std::string chinese_dictionary_url(std::string_view text);

std::string http_message(int code);

// One HTTP request of the transport.
struct Request {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// Takes a request and a time-out in seconds, returns the body; every
// failure is a LookupError_.
using Fetch = std::function<std::string(const Request&, double timeout_seconds)>;

inline constexpr std::size_t MAX_BODY = 2097152;

// The default transport: HTTPS only (redirects too), certificates always
// verified; the environment variable ZEMO_CA_BUNDLE names another CA file.
// At most MAX_BODY bytes of a 2xx body are read; other statuses become
// http_message, network failures NETWORK_FAILURE.
std::string _fetch(const Request& request, double timeout_seconds);

LookupEntry parse_community(std::string_view data, std::string_view term);
LookupEntry parse_oxford(std::string_view data, std::string_view term);

// An empty `fetch` means _fetch.
LookupEntry community(std::string_view term, const Fetch& fetch = {});
LookupEntry oxford(std::string_view term, std::string_view app_id, std::string_view key, const Fetch& fetch = {});

// The notes of SLANG (in that order) whose term stands in the text, ignoring
// case, with no ASCII letter right before or after it.
std::vector<SlangNote> slang_matches(std::string_view text);

}  // namespace zemo::desktop
