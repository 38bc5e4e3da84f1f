/*
 * Turns recogniser output into readable text and chooses the recogniser's language data. For text,
 * arrange_columns sorts the lines of a block into columns and yields an OcrLayout; join_layout
 * then puts each paragraph through join_lines, which tidies every line, and through
 * unify_lookalikes. For languages, pick_tessdata finds a folder that holds data,
 * installed_tesseract_languages lists it, and plan_ocr_languages weighs a source code against such
 * a list. gray_region stands apart and cuts a grey image out of a BGRA one. Nothing but constant
 * tables is shared between calls.
 */
#include "desktop/core/ocr_text.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>

#include "common/utf8.h"
#include "desktop/core/languages.h"

namespace zemo::desktop {

namespace {

// Our codes and the recogniser's names, for the languages the two share.
constexpr std::array<std::pair<std::string_view, std::string_view>, 50> TESSERACT_NAMES = {{
    {"en", "eng"},     {"zh", "chi_sim"}, {"zt", "chi_tra"}, {"ja", "jpn"}, {"ko", "kor"},     {"fr", "fra"},
    {"de", "deu"},     {"es", "spa"},     {"it", "ita"},     {"pt", "por"}, {"pb", "por"},     {"ru", "rus"},
    {"uk", "ukr"},     {"bg", "bul"},     {"ar", "ara"},     {"fa", "fas"}, {"he", "heb"},     {"hi", "hin"},
    {"bn", "ben"},     {"ur", "urd"},     {"th", "tha"},     {"vi", "vie"}, {"id", "ind"},     {"ms", "msa"},
    {"tl", "tgl"},     {"tr", "tur"},     {"az", "aze"},     {"el", "ell"}, {"nl", "nld"},     {"da", "dan"},
    {"sv", "swe"},     {"nb", "nor"},     {"fi", "fin"},     {"et", "est"}, {"lv", "lav"},     {"lt", "lit"},
    {"pl", "pol"},     {"cs", "ces"},     {"sk", "slk"},     {"sl", "slv"}, {"hu", "hun"},     {"ro", "ron"},
    {"ca", "cat"},     {"gl", "glg"},     {"eu", "eus"},     {"ga", "gle"}, {"sq", "sqi"},     {"eo", "epo"},
    {"sw", "swa"},     {"ky", "kir"},
}};

// The ASCII hyphen, the Unicode hyphen U+2010 and the soft hyphen U+00AD.
bool is_hyphen(char32_t cp) { return cp == U'-' || cp == 0x2010 || cp == 0x00AD; }

// No space between the two sides of a line break when either side is CJK
// punctuation, or both are CJK.
bool joins_without_space(char32_t left, char32_t right) {
  // Ends at U+FF65, ahead of the half-width kana that is_cjk still covers. After "。" even a Latin
  // letter follows without a space, whereas "漢" and "a" keep one between them.
  auto punct = [](char32_t c) { return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF65); };
  return (is_cjk(left) && is_cjk(right)) || punct(left) || punct(right);
}

char32_t last_cp(std::string_view s) {
  // Steps back over continuation bytes (10xxxxxx), then once more onto the lead byte, and decodes
  // forward from there. For the two bytes of "é", i goes from 2 to 1 to 0.
  std::size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  return s.empty() ? 0 : utf8::next(s, i);
}

char32_t first_cp(std::string_view s) {
  std::size_t i = 0;
  return s.empty() ? 0 : utf8::next(s, i);
}

// The code point before the last one.
char32_t second_last_cp(std::string_view s) {
  std::u32string u = utf8::decode(s);
  return u.size() >= 2 ? u[u.size() - 2] : 0;
}

}  // namespace

// Clips the rectangle to the picture, so x = -5 with w = 20 yields the 15 columns from 0 to 14. A
// null pointer or a rectangle wholly outside gives an empty image.
GrayImage gray_region(const std::uint8_t* bgra, int width, int height, int x, int y, int w, int h) {
  GrayImage g;
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // Added as long long, because x + w could overflow an int before it is clamped.
  int x1 = std::min<long long>(static_cast<long long>(x) + w, width), y1 = std::min<long long>(static_cast<long long>(y) + h, height);
  if (!bgra || x1 <= x0 || y1 <= y0) return g;
  g.width = x1 - x0;
  g.height = y1 - y0;
  g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
  std::uint8_t* out = g.pixels.data();
  for (int row = y0; row < y1; ++row) {
    // Rows must follow each other without padding, at 4 bytes a pixel; the fourth byte is not
    // read. The weights below add up to 1000 and the 500 rounds, so white stays 255.
    const std::uint8_t* p = bgra + (static_cast<std::size_t>(row) * width + x0) * 4;
    for (int col = x0; col < x1; ++col, p += 4)
      // Rec. 601 luma in integers.
      *out++ = static_cast<std::uint8_t>((p[2] * 299 + p[1] * 587 + p[0] * 114 + 500) / 1000);
  }
  return g;
}

bool is_cjk(char32_t cp) noexcept {
  return (cp >= 0x2E80 && cp <= 0x2FDF) ||   // radicals
         (cp >= 0x3000 && cp <= 0x303F) ||   // CJK punctuation
         (cp >= 0x3040 && cp <= 0x30FF) ||   // kana
         (cp >= 0x31F0 && cp <= 0x31FF) ||   // kana extensions
         (cp >= 0x3400 && cp <= 0x4DBF) ||   // extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||   // unified ideographs
         (cp >= 0xF900 && cp <= 0xFAFF) ||   // compatibility ideographs
         (cp >= 0xFE30 && cp <= 0xFE4F) ||   // compatibility forms
         (cp >= 0xFF00 && cp <= 0xFFEF) ||   // full-width forms
         (cp >= 0x20000 && cp <= 0x3FFFF);   // supplementary ideographs
}

std::string tidy_line(std::string_view line) {
  std::u32string in = utf8::decode(line);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!utf8::is_space(in[i])) {
      out.push_back(in[i]);
      continue;
    }
    // `j` runs to the first code point after the white space, or to the end of the line.
    std::size_t j = i;
    while (j < in.size() && utf8::is_space(in[j])) ++j;
    // Spaces at the ends go; between two CJK characters they were never written.
    if (!out.empty() && j < in.size() && !joins_without_space(out.back(), in[j])) out.push_back(U' ');
    // The loop's ++i then lands on `j` itself.
    i = j - 1;
  }
  return utf8::encode(out);
}

// Each seam is judged by the end of the text joined so far and the start of the next tidied line.
// Lines that are blank after tidying are skipped, so they neither add a space nor hide a hyphen
// from the next line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& raw : lines) {
    std::string line = tidy_line(raw);
    if (line.empty()) continue;
    if (text.empty()) {
      text = std::move(line);
      continue;
    }
    char32_t left = last_cp(text);
    char32_t right = first_cp(line);
    // The hyphen must follow a letter. After a digit, as in "1990-" before "1995", the normal rule
    // below applies and a space is added. The hyphen to erase is measured in encoded bytes, since
    // U+2010 takes three and "-" one.
    if (is_hyphen(left) && u_isalpha(static_cast<UChar32>(second_last_cp(text)))) {
      // "recog-" + "nition": a word split by the line end. Before a capital
      // or a digit the hyphen is the word's own ("Franco-" + "German").
      // A soft hyphen is never the word's own.
      if (u_islower(static_cast<UChar32>(right)) || left == 0x00AD) text.erase(text.size() - utf8::encode(left).size());
      text += line;
      continue;
    }
    if (!joins_without_space(left, right)) text += ' ';
    text += line;
  }
  return text;
}

namespace {

// Latin and Cyrillic letters that look the same.
constexpr std::pair<char32_t, char32_t> LOOKALIKES[] = {
    {U'a', 0x0430}, {U'e', 0x0435}, {U'o', 0x043E}, {U'p', 0x0440}, {U'c', 0x0441}, {U'y', 0x0443},
    {U'x', 0x0445}, {U'i', 0x0456}, {U'A', 0x0410}, {U'B', 0x0412}, {U'E', 0x0415}, {U'K', 0x041A},
    {U'M', 0x041C}, {U'H', 0x041D}, {U'O', 0x041E}, {U'P', 0x0420}, {U'C', 0x0421}, {U'T', 0x0422},
    {U'X', 0x0425}, {U'I', 0x0406},
};

// U+00D7 and U+00F7 are the signs × and ÷, which sit among the accented letters.
bool is_latin_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7); }
bool is_cyrillic_letter(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

}  // namespace

// Counts the letters of both scripts and converts only towards a clear majority: 18 Latin to 2
// Cyrillic passes, 17 to 2 leaves the text as it is. Letters without a twin in the table are never
// changed.
std::string unify_lookalikes(std::string_view text) {
  std::u32string u = utf8::decode(text);
  std::size_t latin = 0, cyrillic = 0;
  for (char32_t c : u) latin += is_latin_letter(c), cyrillic += is_cyrillic_letter(c);
  if (!latin || !cyrillic) return std::string(text);
  // Nine letters in ten of one script: the rest are misreadings.
  bool to_latin = latin >= 9 * cyrillic, to_cyrillic = cyrillic >= 9 * latin;
  if (!to_latin && !to_cyrillic) return std::string(text);
  for (char32_t& c : u)
    for (const auto& [l, cy] : LOOKALIKES) {
      // With both counts above zero only one flag can be set, so a letter just swapped is not
      // swapped back by the next test.
      if (to_latin && c == cy) c = l;
      if (to_cyrillic && c == l) c = cy;
    }
  return utf8::encode(u);
}

// Paragraphs are parted by one line break, blocks by a blank line; empty ones leave no separator
// behind. Scripts are weighed per paragraph, so a Russian paragraph does not sway the English one
// next to it.
std::string join_layout(const OcrLayout& layout) {
  std::string out;
  for (const auto& block : layout) {
    std::string b;
    for (const auto& paragraph : block.paragraphs) {
      std::string p = unify_lookalikes(join_lines(paragraph));
      if (p.empty()) continue;
      if (!b.empty()) b += '\n';
      b += p;
    }
    if (b.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out;
}

namespace {

// A stretch of one line without a gutter-wide gap. Top and bottom are those of the line, not of
// its words.
struct Segment {
  std::string text;
  int left, right, top, bottom;
  bool paragraph_start;
};

// Starts a new segment where the distance to the previous word exceeds `gutter`, so the words have
// to come from left to right. The skipped gaps are reported only if `gaps` is given.
std::vector<Segment> segments_of(const OcrLine& line, int gutter, std::vector<std::pair<int, int>>* gaps) {
  std::vector<Segment> out;
  for (std::size_t i = 0; i < line.words.size(); ++i) {
    const OcrWord& w = line.words[i];
    if (i == 0 || w.left - line.words[i - 1].right > gutter) {
      if (i > 0 && gaps) gaps->emplace_back(line.words[i - 1].right, w.left);
      out.push_back({w.text, w.left, w.right, line.top, line.bottom, line.paragraph_start && i == 0});
      continue;
    }
    out.back().text += ' ';
    out.back().text += w.text;
    out.back().right = std::max(out.back().right, w.right);
  }
  return out;
}

}  // namespace

// Works block by block in three steps: the typical line height sets the scale, gaps shared by
// several lines become cuts, and the segments are then collected by column. Columns come out from
// left to right, each as a block of its own.
OcrLayout arrange_columns(const std::vector<OcrLines>& blocks) {
  OcrLayout layout;
  for (const OcrLines& lines : blocks) {
    if (lines.empty()) continue;
    std::vector<int> heights;
    for (const auto& l : lines) heights.push_back(std::max(1, l.bottom - l.top));
    // Puts the median in the middle without a full sort, so one tall line does not upset the
    // scale. Heights 10, 20 and 12 give h = 12 and a gutter of 18.
    std::nth_element(heights.begin(), heights.begin() + static_cast<long>(heights.size() / 2), heights.end());
    int h = heights[heights.size() / 2];
    int gutter = h * 3 / 2;

    // Gaps that recur on several lines are gutters; a lone wide gap is not.
    std::vector<std::pair<int, int>> gaps;
    // Run only for the gaps; the segments are built again further down.
    for (const auto& l : lines) segments_of(l, gutter, &gaps);
    std::sort(gaps.begin(), gaps.end());
    std::vector<int> cuts;
    for (std::size_t i = 0; i < gaps.size();) {
      // lo and hi narrow to the strip that the gaps of a group have in common. Gaps 100-140 and
      // 105-138 share 105-138 and cut at 121; a further 300-350 on a single line gives no cut. The
      // cuts come out in ascending order, which column_of needs.
      int lo = gaps[i].first, hi = gaps[i].second;
      std::size_t j = i + 1;
      while (j < gaps.size() && gaps[j].first < hi) {
        lo = std::max(lo, gaps[j].first);
        hi = std::min(hi, gaps[j].second);
        ++j;
      }
      // One line alone is split only at a wide gap (a table row), never at
      // the wide spacing some punctuation has.
      bool lone_wide = lines.size() == 1 && hi - lo > 3 * h;
      if (j - i >= 2 || lone_wide) cuts.push_back((lo + hi) / 2);
      i = j;
    }

    if (cuts.empty()) {
      OcrBlock block;
      for (const auto& l : lines) {
        std::string text;
        for (const auto& w : l.words) text += (text.empty() ? "" : " ") + w.text;
        // The first line opens a paragraph even without its flag, so back() has an element to
        // return.
        if (block.paragraphs.empty() || l.paragraph_start) block.paragraphs.emplace_back();
        block.paragraphs.back().push_back(std::move(text));
      }
      layout.push_back(std::move(block));
      continue;
    }

    std::vector<std::vector<Segment>> columns(cuts.size() + 1);
    std::vector<Segment> spanning;
    auto column_of = [&](int x) {
      // The number of cuts at or left of x: with one cut at 121, x = 100 is column 0 and x = 121
      // is column 1.
      return static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), x) - cuts.begin());
    };
    // Each column's segments as paragraphs: an empty line's worth of space
    // starts a new one.
    auto emit = [&](std::vector<Segment>& segs) {
      if (segs.empty()) return;
      OcrBlock block;
      int last_bottom = 0;
      for (auto& seg : segs) {
        // With h = 20, a space of more than 16 between two segments opens a paragraph. The first
        // segment does so by the empty test, which is why last_bottom may start at 0.
        if (block.paragraphs.empty() || seg.top - last_bottom > h * 4 / 5) block.paragraphs.emplace_back();
        block.paragraphs.back().push_back(std::move(seg.text));
        last_bottom = seg.bottom;
      }
      layout.push_back(std::move(block));
      // Emptied for reuse, as the same column can fill again below a spanning line.
      segs.clear();
    };
    auto flush_columns = [&] {
      for (auto& c : columns) emit(c);
    };
    for (const auto& l : lines) {
      for (auto& seg : segments_of(l, gutter, nullptr)) {
        // A segment whose two edges fall in different columns runs across a cut, like a heading.
        std::size_t a = column_of(seg.left), b = column_of(seg.right);
        if (a == b) {
          // Columns and `spanning` are never filled at the same time: adding to one first emits
          // the other. A heading therefore comes before the columns under it, and a closing line
          // after them.
          emit(spanning);
          columns[a].push_back(std::move(seg));
        } else {
          flush_columns();
          spanning.push_back(std::move(seg));
        }
      }
    }
    flush_columns();
    emit(spanning);
  }
  return layout;
}

std::optional<std::string> tesseract_language(std::string_view code) {
  for (const auto& [ours, theirs] : TESSERACT_NAMES)
    if (ours == code) return std::string(theirs);
  return std::nullopt;
}

// Debian package names contain neither capitals nor underscores, so chi_sim becomes
// tesseract-ocr-chi-sim.
std::string tesseract_package(std::string_view name) {
  std::string p = "tesseract-ocr-";
  for (char c : name) p += c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return p;
}

// A name outside the table comes back unchanged, so such data can still be shown.
std::string tesseract_label(std::string_view name) {
  for (const auto& [ours, theirs] : TESSERACT_NAMES)
    if (theirs == name) return ours == "pb" ? label("pt") : label(ours);
  return std::string(name);
}

std::vector<std::string> installed_tesseract_languages(const std::filesystem::path& tessdata) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown: a missing folder gives an empty list, and a failure
  // midway keeps the names found so far.
  for (std::filesystem::directory_iterator it(tessdata, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".traineddata") continue;
    std::string stem = p.stem().string();
    // osd and equ are Tesseract's data for page orientation and equations, not languages.
    if (stem.empty() || stem == "osd" || stem == "equ") continue;
    std::error_code ec2;
    if (!std::filesystem::is_regular_file(p, ec2)) continue;
    names.push_back(std::move(stem));
  }
  // Directory order is unspecified. Sorting makes the fallback to the first installed name in
  // plan_ocr_languages repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The caller's order is the priority; a folder that exists but holds no language data is passed
// over.
std::optional<std::filesystem::path> pick_tessdata(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& c : candidates)
    if (!c.empty() && !installed_tesseract_languages(c).empty()) return c;
  return std::nullopt;
}

// Exactly one outcome is set: languages to use, a missing data name, or unsupported. `wider` can
// accompany the first.
OcrLanguagePlan plan_ocr_languages(std::string_view source, const std::vector<std::string>& installed) {
  auto have = [&](std::string_view n) { return std::find(installed.begin(), installed.end(), n) != installed.end(); };
  OcrLanguagePlan plan;
  if (source == AUTO_CODE) {
    for (std::string_view n : AUTO_OCR_LANGUAGES) {
      if (!have(n)) continue;
      // Tesseract takes several languages as one string joined by "+", such as eng+jpn.
      if (!plan.languages.empty()) plan.languages += '+';
      plan.languages += n;
    }
    int extra = 0;
    std::string wider = plan.languages;
    for (std::string_view n : AUTO_OCR_OTHER_SCRIPTS) {
      // Stops at AUTO_OCR_EXTRA additions, and at once if no default language is installed, so
      // `wider` is set only as a true extension of `languages`.
      if (extra == AUTO_OCR_EXTRA || plan.languages.empty()) break;
      if (!have(n)) continue;
      wider += '+';
      wider += n;
      ++extra;
    }
    if (extra) plan.wider = wider;
    // Without the default data, whatever is installed reads the text.
    if (plan.languages.empty() && !installed.empty()) plan.languages = installed.front();
    // Nothing at all: English is the data every installation starts with.
    if (plan.languages.empty()) plan.missing = "eng";
    return plan;
  }
  auto name = tesseract_language(source);
  if (!name) {
    plan.unsupported = true;
    return plan;
  }
  if (!have(*name)) {
    plan.missing = *name;
    return plan;
  }
  plan.languages = *name;
  return plan;
}

}  // namespace zemo::desktop
