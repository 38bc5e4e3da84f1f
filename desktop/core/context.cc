/*
 * Asks a chat-completions service about a text and returns the content of its first choice.
 * context checks the key and then the address before it builds anything, so neither failure causes
 * a request. It then posts the JSON from _context_body through the caller's fetch, or through
 * _fetch when none was given. A reply that parses but lacks a usable text ends in the EMPTY error,
 * whichever part is absent, while malformed JSON throws nlohmann's parse_error.
 */
#include "desktop/core/context.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"

namespace zemo::desktop {

namespace {

// Independent of the locale; bytes outside A to Z pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string _context_body(std::string_view text, std::string_view model) {
  zemo::json::Json body = zemo::json::Json::object();
  body["model"] = std::string(model);
  body["temperature"] = 0.2;
  body["messages"] = zemo::json::Json::array({
      {{"role", "system"}, {"content", std::string(CONTEXT_PROMPT)}},
      {{"role", "user"}, {"content", std::string(text)}},
  });
  // The writer turns invalid UTF-8 into U+FFFD, so the body is always valid JSON.
  return zemo::json::dump_ascii(body, ", ", ": ");
}

bool _valid_base(std::string_view base) {
  // Control characters and spaces have no place in an address and could
  // change what the request does.
  for (unsigned char c : base)
    if (c <= 0x20 || c == 0x7F) return false;
  std::size_t colon = base.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : base.substr(0, colon)) scheme.push_back(ascii_lower(c));
  if (scheme != "https") return false;
  std::string_view rest = base.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // Ending the authority here keeps an @ in the path or query from counting as user information.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any user information (even an empty one) is refused.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host has colons of its own, so it is cut at the bracket and not at the
    // first colon: "[::1]:8443" gives "::1".
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

std::string context(std::string_view text, std::string_view base, std::string_view model, std::string_view key,
                    const Fetch& fetch) {
  if (key.empty()) throw LookupError_(std::string(KEY_MISSING));
  if (!_valid_base(base)) throw LookupError_(std::string(INVALID_BASE));
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  Request request;
  request.url = std::string(trimmed) + "/chat/completions";
  request.method = "POST";
  request.headers = {{"Authorization", "Bearer " + std::string(key)},
                     {"Content-Type", "application/json"},
                     {"User-Agent", std::string(USER_AGENT)}};
  request.body = _context_body(text, model);
  std::string answer = fetch ? fetch(request, CONTEXT_TIMEOUT) : _fetch(request, CONTEXT_TIMEOUT);

  // An empty answer keeps this empty object and so reports EMPTY instead of a parse error.
  nlohmann::json root = nlohmann::json::object();
  if (!answer.empty()) {
    try {
      root = nlohmann::json::parse(answer);
    } catch (const nlohmann::json::out_of_range& e) {
      // A number beyond the double range: an unreadable body like any other.
      throw nlohmann::json::parse_error::create(101, 0, e.what(), nullptr);
    }
  }
  // Will point into root, which must stay alive and unchanged until the text is copied out at the
  // end.
  const nlohmann::json* content = nullptr;
  if (root.is_object()) {
    auto choices = root.find("choices");
    // The type and emptiness tests must precede [0], because indexing a const array past its end
    // is undefined.
    if (choices != root.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const auto& first = (*choices)[0];
      auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        auto c = message->find("content");
        if (c != message->end()) content = &*c;
      }
    }
  }
  if (!content || !content->is_string() || content->get_ref<const std::string&>().empty())
    throw LookupError_(std::string(EMPTY));
  return content->get<std::string>();
}

}  // namespace zemo::desktop
