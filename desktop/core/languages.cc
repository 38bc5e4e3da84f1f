/*
 * Derives the choosers' lists and the lookup tables for both directions from the LANGUAGES array,
 * so they share its order. The tables hold views of string literals, not copies. Lookups scan the
 * rows and compare exact bytes.
 */
#include "desktop/core/languages.h"

#include <stdexcept>

namespace zemo::desktop {

namespace {

// code_first picks the key column: German gives ("de", "德语") when true and ("德语", "de") when
// false.
std::vector<Table::Row> rows(bool with_auto, bool code_first) {
  std::vector<Table::Row> out;
  if (with_auto) out.emplace_back(code_first ? AUTO_CODE : AUTO_LABEL, code_first ? AUTO_LABEL : AUTO_CODE);
  for (const auto& l : LANGUAGES) out.emplace_back(code_first ? l.code : l.label, code_first ? l.label : l.code);
  return out;
}

std::vector<std::string_view> labels(bool with_auto) {
  std::vector<std::string_view> out;
  if (with_auto) out.push_back(AUTO_LABEL);
  for (const auto& l : LANGUAGES) out.push_back(l.label);
  return out;
}

}  // namespace

// These objects are filled at run time during static initialization, so static initializers in
// other source files must not rely on them.
const Table CODE_TO_LABEL(rows(false, true));
const std::vector<std::string_view> LABELS = labels(true);
const std::vector<std::string_view> TARGET_LABELS = labels(false);
const Table SOURCE_CODES(rows(true, false));
const Table SOURCE_LABELS(rows(true, true));

bool is_chinese(std::string_view code) noexcept {
  for (auto c : CHINESE)
    if (c == code) return true;
  return false;
}

// The case counts: "EN" finds no row.
std::optional<std::string_view> Table::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : rows_)
    if (k == key) return v;
  return std::nullopt;
}

std::string_view Table::at(std::string_view key) const {
  if (auto v = find(key)) return *v;
  throw std::out_of_range("no row for " + std::string(key));
}

std::string label(std::string_view code) {
  // Scans the constexpr table directly, so it is safe before static init too.
  for (const auto& l : LANGUAGES)
    if (l.code == code) return std::string(l.label);
  return std::string(code);
}

}  // namespace zemo::desktop
