// Text recognised in a picture of the screen, made into reading text: the
// recogniser's blocks, paragraphs and lines are joined as a reader would
// read them, the recognition languages follow the source choice, and the
// language data is found where the system keeps it. No recogniser here:
// these rules are the same in every process and on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::desktop {

// One block of the page (a column, a caption): its paragraphs, each the
// text of its lines in reading order.
struct OcrBlock {
  std::vector<std::vector<std::string>> paragraphs;
};
using OcrLayout = std::vector<OcrBlock>;

// What the recogniser found, before it is arranged: words with their
// horizontal extent, on lines with their vertical extent, in blocks.
struct OcrWord {
  std::string text;
  int left = 0;
  int right = 0;
};
struct OcrLine {
  std::vector<OcrWord> words;
  int top = 0;
  int bottom = 0;
  bool paragraph_start = false;
};
using OcrLines = std::vector<OcrLine>;

// The recogniser's blocks arranged for reading. The recogniser often takes
// columns side by side for one block of long lines; a gap between words
// wider than about one and a half line heights that recurs on several lines
// (or, on a block of one line, a gap of three line heights) is a gutter, and the text on either side is kept in columns of its own. A
// line that crosses a gutter (a heading over the columns) ends the columns
// above it.
OcrLayout arrange_columns(const std::vector<OcrLines>& blocks);

// An 8-bit grey picture, rows top to bottom without padding.
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The rectangle (x, y, w, h) of a picture of `width` pixels per row, four
// bytes each (blue, green, red, unused), in grey; the rectangle is clipped
// to the picture first.
GrayImage gray_region(const std::uint8_t* bgra, int width, int height, int x, int y, int w, int h);

// Whether `cp` is written without spaces around it: Han, kana, CJK
// punctuation and full-width forms (Hangul is written with spaces).
bool is_cjk(char32_t cp) noexcept;

// One recognised line tidied: runs of white space become one space, the
// recogniser's spaces between two CJK characters go, ends are trimmed.
std::string tidy_line(std::string_view line);

// The lines of one paragraph as one text: a space between Latin lines,
// nothing between CJK characters, a hyphen that splits a word at the end of
// a line undone.
std::string join_lines(const std::vector<std::string>& lines);

// The whole layout: paragraphs on lines of their own, blocks (columns) apart
// by an empty line, so that text side by side is never mixed.
std::string join_layout(const OcrLayout& layout);

// The recogniser's name of a language code ("en" -> "eng", "zh" ->
// "chi_sim"); nullopt for a language it has no data for.
std::optional<std::string> tesseract_language(std::string_view code);
// The Debian package of a recogniser language ("chi_sim" -> "tesseract-ocr-chi-sim").
std::string tesseract_package(std::string_view tesseract_name);
// The reader-facing name of a recogniser language ("chi_sim" -> "中文（简体）").
std::string tesseract_label(std::string_view tesseract_name);

// The recogniser languages installed in `tessdata` (sorted names of its
// *.traineddata files, without "osd", which holds no script of text).
std::vector<std::string> installed_tesseract_languages(const std::filesystem::path& tessdata);

// The first of `candidates` that holds any language data.
std::optional<std::filesystem::path> pick_tessdata(const std::vector<std::filesystem::path>& candidates);

// What a recognition of text chosen as `source` ("auto" or a code) uses:
// the recogniser's language list ("chi_sim+eng"), or, when the data is not
// there, which language is missing.
struct OcrLanguagePlan {
  std::string languages;              // empty when something is missing
  // For "auto" with other scripts installed: the list with them, read when
  // the first reading is unsure (it costs time on every line).
  std::string wider;
  std::optional<std::string> missing;  // the recogniser name that is missing
  bool unsupported = false;            // the recogniser has no such language at all
};
OcrLanguagePlan plan_ocr_languages(std::string_view source, const std::vector<std::string>& installed);

// The languages "auto" reads when they are installed: Simplified Chinese and
// Latin. Chinese leads: the recogniser's first language decides each line
// first, and led by English it misreads one Chinese character in eight,
// while led by Chinese it still reads English as well (bench/ocr).
inline constexpr std::string_view AUTO_OCR_LANGUAGES[] = {"chi_sim", "eng"};
// Then, when installed, up to AUTO_OCR_EXTRA languages of other scripts
// (Latin languages add nothing the English data does not read), in this
// order, for a second reading when the first is unsure: each costs time on
// every line.
inline constexpr std::string_view AUTO_OCR_OTHER_SCRIPTS[] = {"jpn", "rus", "kor", "chi_tra", "ukr", "ell",
                                                             "ara", "heb", "hin", "tha"};
inline constexpr int AUTO_OCR_EXTRA = 2;

// Letters of one script written with look-alikes of another (Cyrillic "а"
// for Latin "a"), as a recogniser reading several scripts at once makes
// them: in a text that is nearly all Latin or all Cyrillic, the other
// script's look-alikes become the text's own.
std::string unify_lookalikes(std::string_view text);

}  // namespace zemo::desktop
