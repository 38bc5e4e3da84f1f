// The one table joining the Chinese labels the user sees and the language
// codes the engine takes, and the lists the language choosers show.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zemo::desktop {

struct Language {
  std::string_view label;
  std::string_view code;
};

// Ordered by the labels' code points (the choosers' order).
inline constexpr std::array<Language, 50> LANGUAGES = {{
    {"世界语", "eo"},       {"中文（简体）", "zh"}, {"中文（繁体）", "zt"}, {"丹麦语", "da"},
    {"乌克兰语", "uk"},     {"乌尔都语", "ur"},     {"俄语", "ru"},         {"保加利亚语", "bg"},
    {"加利西亚语", "gl"},   {"加泰罗尼亚语", "ca"}, {"匈牙利语", "hu"},     {"印地语", "hi"},
    {"印尼语", "id"},       {"吉尔吉斯语", "ky"},   {"土耳其语", "tr"},     {"孟加拉语", "bn"},
    {"巴斯克语", "eu"},     {"巴西葡萄牙语", "pb"}, {"希伯来语", "he"},     {"希腊语", "el"},
    {"德语", "de"},         {"意大利语", "it"},     {"拉脱维亚语", "lv"},   {"挪威语", "nb"},
    {"捷克语", "cs"},       {"斯洛伐克语", "sk"},   {"斯洛文尼亚语", "sl"}, {"斯瓦希里语", "sw"},
    {"日语", "ja"},         {"法语", "fr"},         {"波兰语", "pl"},       {"波斯语", "fa"},
    {"泰语", "th"},         {"爱尔兰语", "ga"},     {"爱沙尼亚语", "et"},   {"瑞典语", "sv"},
    {"立陶宛语", "lt"},     {"罗马尼亚语", "ro"},   {"芬兰语", "fi"},       {"英语", "en"},
    {"荷兰语", "nl"},       {"菲律宾语", "tl"},     {"葡萄牙语", "pt"},     {"西班牙语", "es"},
    {"越南语", "vi"},       {"阿塞拜疆语", "az"},   {"阿尔巴尼亚语", "sq"}, {"阿拉伯语", "ar"},
    {"韩语", "ko"},         {"马来语", "ms"},
}};

inline constexpr std::string_view AUTO_LABEL = "自动识别";
inline constexpr std::string_view AUTO_CODE = "auto";

// The two Chinese codes.
inline constexpr std::array<std::string_view, 2> CHINESE = {"zh", "zt"};
bool is_chinese(std::string_view code) noexcept;

// An insertion-ordered key-to-value table (the rows are few; lookups scan).
class Table {
 public:
  using Row = std::pair<std::string_view, std::string_view>;
  explicit Table(std::vector<Row> rows) : rows_(std::move(rows)) {}
  std::optional<std::string_view> find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key).has_value(); }
  // Throws std::out_of_range for a missing key.
  std::string_view at(std::string_view key) const;
  std::size_t size() const noexcept { return rows_.size(); }
  auto begin() const noexcept { return rows_.begin(); }
  auto end() const noexcept { return rows_.end(); }

 private:
  std::vector<Row> rows_;
};

// Code to label: the fifty rows reversed. No row for "auto".
extern const Table CODE_TO_LABEL;
// The source chooser: "自动识别" first, then the fifty labels.
extern const std::vector<std::string_view> LABELS;
// The target and fallback choosers: the fifty labels.
extern const std::vector<std::string_view> TARGET_LABELS;
// Label to code for the source chooser, "自动识别" → "auto" first.
extern const Table SOURCE_CODES;
// SOURCE_CODES reversed.
extern const Table SOURCE_LABELS;

// The label of a code; a code without a row comes back unchanged.
std::string label(std::string_view code);

}  // namespace zemo::desktop
