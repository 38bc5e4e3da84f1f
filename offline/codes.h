// Language codes, the engine's error type and the pair record.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zemo {

// A refusal the engine detects itself; the message is one complete
// Simplified Chinese sentence shown to the user unchanged.
class ModelError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A language code that is not text at all (a JSON number, null, list,
// object). Not a ModelError, but still an invalid argument, so every
// handler that skips malformed records skips these too.
class CodeTypeError : public std::invalid_argument {
 public:
  CodeTypeError() : std::invalid_argument("语言代码必须是文本。") {}
};

inline constexpr const char* kInvalidCodeMessage = "请选择明确的原文和目标语言。";

// Applies the alias table, then the pattern test; refuses "auto".
std::string code(std::string_view value);
// The same for a JSON value: text goes through code(), anything else
// raises CodeTypeError.
std::string code_value(const nlohmann::ordered_json& value);
std::string code_value(const nlohmann::json& value);

// One installed translation direction.
struct PairRecord {
  std::string source;
  std::string target;
  std::string version;
  std::string path;

  bool operator==(const PairRecord&) const = default;
};

// {"source", "target", "version", "path"} in that order.
nlohmann::ordered_json to_json(const PairRecord& record);

}  // namespace zemo
