/*
 * Brings language codes to one spelling and refuses the rest. code() replaces aliases first and
 * tests the shape of the result, and the JSON overloads add only a check that the value is text.
 */
#include "offline/codes.h"

#include <nlohmann/json.hpp>

namespace zemo {

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool alnum(char c) { return lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// [a-z]{2,3}(?:-[A-Za-z0-9]+)?
bool matches_pattern(std::string_view s) {
  // Counts the leading lower-case letters: "en-US" stops at 2 and has its suffix checked,
  // "english" reaches 7 and is refused, as is "en-".
  std::size_t i = 0;
  while (i < s.size() && lower(s[i])) ++i;
  if (i < 2 || i > 3) return false;
  if (i == s.size()) return true;
  if (s[i] != '-') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!alnum(s[i])) return false;
  return true;
}

}  // namespace

std::string code(std::string_view value) {
  std::string_view v = value;
  // Aliases match exactly, case included. They must precede the pattern test, which would let
  // "zh-Hans" through unchanged.
  if (v == "zh-Hans") v = "zh";
  else if (v == "zh-Hant") v = "zt";
  else if (v == "no" || v == "nn") v = "nb";
  else if (v == "pt-BR") v = "pb";
  if (v == "auto" || !matches_pattern(v)) throw ModelError(kInvalidCodeMessage);
  return std::string(v);
}

std::string code_value(const nlohmann::ordered_json& value) {
  if (!value.is_string()) throw CodeTypeError();
  return code(value.get_ref<const std::string&>());
}

std::string code_value(const nlohmann::json& value) {
  if (!value.is_string()) throw CodeTypeError();
  return code(value.get_ref<const std::string&>());
}

nlohmann::ordered_json to_json(const PairRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source"] = r.source;
  j["target"] = r.target;
  j["version"] = r.version;
  j["path"] = r.path;
  return j;
}

}  // namespace zemo
