// The one JSON writer of the program. Reading is nlohmann::json's job; the
// layouts the product promises (indented command-line output, one-line
// protocol lines, the integrity record, the ASCII-only chat body) are ours.
// Numbers and strings come out as Python's json module writes them, so
// peers that compare bytes see exactly the documented form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zemo::json {

using Json = nlohmann::ordered_json;

struct Layout {
  int indent = -1;                   // < 0: one line
  const char* item_separator = ", ";  // between members on one line
  const char* key_separator = ": ";
  bool ensure_ascii = false;          // escape every non-ASCII character as \uXXXX
};

std::string dump(const Json& value, const Layout& layout);

// Two-space indent, one member per line, ": ", non-ASCII as is. No final newline.
std::string dump_indented(const Json& value);
// One line with ", " and ": ", non-ASCII as is. No final newline.
std::string dump_line(const Json& value);
// One line, every non-ASCII character escaped (surrogate pairs beyond U+FFFF).
std::string dump_ascii(const Json& value, const char* item_separator = ", ",
                       const char* key_separator = ": ");

// A double as Python's repr() writes it ("1.0", "1e-05", "Infinity").
std::string python_float(double d);

}  // namespace zemo::json
