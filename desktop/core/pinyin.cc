/*
 * Turns Chinese text into tone-marked readings from constant tables defined elsewhere. convert
 * gathers neighbouring characters found in the character table into runs; read_run cuts each run
 * into phrases and single characters at the least total cost. A phrase brings its listed readings,
 * while a lone character goes to single, which judges by its neighbours and the cuts around it.
 * Readings travel as views into the syllable pool or string literals, so they stay valid until
 * convert copies them into items. Nothing is kept between calls.
 */
#include "desktop/core/pinyin.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "common/utf8.h"

namespace zemo::desktop::pinyin_data {
extern const char kSyllablePool[];
// Holds one entry more than there are syllables, because syllable reads the offset after its own
// to find the end.
extern const uint32_t kSyllableOffsets[];
extern const uint32_t kSyllableCount;
extern const uint32_t kCharCps[];
// The readings of character i are kCharReadings from kCharFirst[i] up to, but not including,
// kCharFirst[i + 1].
extern const uint32_t kCharFirst[];
extern const uint16_t kCharReadings[];
extern const uint32_t kCharCount;
// The phrase trie in breadth-first order, with node 0 as its root. The children of a node lie side
// by side, sorted by code point; the binary search in child depends on both.
extern const uint32_t kNodeCp[];
extern const uint32_t kNodeFirstChild[];
// Where a phrase's readings start in kPhraseReadings, or the value of kNone when the node is only
// a prefix of longer phrases.
extern const uint32_t kNodeReading[];
extern const uint8_t kNodeSources[];
extern const uint16_t kPhraseReadings[];
extern const uint32_t kNodeCount;
}  // namespace zemo::desktop::pinyin_data

namespace zemo::desktop::pinyin {
namespace {

namespace d = pinyin_data;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

std::string_view syllable(uint16_t id) {
  // The last 1 drops the NUL that closes each pool entry: "yī" takes three bytes plus the NUL, so
  // offsets 0 and 4 give a length of 3.
  return std::string_view(d::kSyllablePool + d::kSyllableOffsets[id],
                          d::kSyllableOffsets[id + 1] - d::kSyllableOffsets[id] - 1);
}

// Index of cp in the character table, or kNone.
uint32_t char_index(char32_t cp) {
  const uint32_t* end = d::kCharCps + d::kCharCount;
  const uint32_t* it = std::lower_bound(d::kCharCps, end, static_cast<uint32_t>(cp));
  return (it != end && *it == cp) ? static_cast<uint32_t>(it - d::kCharCps) : kNone;
}

// Finds the child of node for cp, or kNone. The result counts from the start of kNodeCp, not from
// the first child, so it can be passed straight back in as the next node.
uint32_t child(uint32_t node, char32_t cp) {
  const uint32_t* begin = d::kNodeCp + d::kNodeFirstChild[node];
  const uint32_t* end = d::kNodeCp + d::kNodeFirstChild[node + 1];
  const uint32_t* it = std::lower_bound(begin, end, static_cast<uint32_t>(cp));
  return (it != end && *it == cp) ? static_cast<uint32_t>(it - d::kNodeCp) : kNone;
}

bool in(std::u32string_view set, char32_t c) { return c != 0 && set.find(c) != std::u32string_view::npos; }

// Words before which a lone 得 means "must" (děi) rather than a particle.
constexpr std::u32string_view kPronouns = U"我你他她它您咱谁";
constexpr std::u32string_view kNumerals = U"一二三四五六七八九十两几每这那哪半百千万某0123456789";
// Matched one character at a time, so 多么 stands for 多 and 么 separately.
constexpr std::u32string_view kDegree = U"很太真挺好最更越较多么非常特别够";

// One piece of the cut. In a finished cut the segments follow each other without gaps and cover
// the whole run.
struct Segment {
  std::size_t start;  // index into the run's characters
  std::size_t length;
  uint32_t node;      // trie node of a phrase, kNone for a single character
};

// A character read on its own: context decides between its readings.
std::string_view single(const std::u32string& run, const std::vector<Segment>& segs, std::size_t s,
                        uint32_t index) {
  const Segment& seg = segs[s];
  char32_t c = run[seg.start];
  // Neighbours come from the run alone: at its edges, whether text ends there or punctuation
  // follows, they are 0, which in never matches.
  char32_t prev = seg.start > 0 ? run[seg.start - 1] : 0;
  char32_t prev2 = seg.start > 1 ? run[seg.start - 2] : 0;
  char32_t next = seg.start + 1 < run.size() ? run[seg.start + 1] : 0;
  std::size_t prev_len = s > 0 ? segs[s - 1].length : 0;
  const bool prev_single = s > 0 && segs[s - 1].node == kNone;
  switch (c) {
    case U'一': return "yī";
    case U'不': return "bù";
    case U'了':
      if (prev == U'不' && prev_single) return "liǎo";
      return "le";
    case U'得':
      if (prev == 0) return next == 0 ? "dé" : (in(U"到以知出分罪失逞意", next) ? "dé" : "děi");
      {
        const bool pronoun = (prev_len == 1 && in(kPronouns, prev)) ||
                             (prev_len == 2 && ((prev == U'们' && in(kPronouns, prev2)) ||
                                                (prev == U'家' && prev2 == U'大')));
        if (pronoun && next != 0 && !in(U"了很", next)) return "děi";
      }
      return "de";
    case U'地':
      // 慢慢地走 gives "de": the doubled 慢 passes even if it was cut into single characters. With
      // nothing after it, 地 stays "dì".
      if (prev != 0 && next != 0 && (prev_len >= 2 || prev == prev2) &&
          !in(U"块片亩些处种的了在到上下里个这那每整满大草土田", prev))
        return "de";
      return "dì";
    case U'着': return "zhe";
    case U'还':
      if (in(U"给钱债款书账清", next)) return "huán";
      // 把钱还了: a lone 还 right before a lone 了 is the verb.
      if (next == U'了' && s + 1 < segs.size() && segs[s + 1].node == kNone) return "huán";
      return "hái";
    case U'长':
      if (prev_single && in(kDegree, prev)) return "cháng";
      if (in(U"大高胖得出满成肉草毛着个", next)) return "zhǎng";
      // Here the word before must be a phrase: with 孩子 as one segment, 孩子长了 gives "zhǎng", while a
      // lone character before 长 falls through to "cháng".
      if (next == U'了' && prev != 0 && !prev_single) return "zhǎng";
      return "cháng";
    case U'行': return "xíng";
    case U'重':
      if (in(U"写做来装建演播启试读说开返申考印修温新复叠逢组生选画排订算洗换回", next)) return "chóng";
      return "zhòng";
    case U'和': return "hé";
    case U'为':
      if (prev_single && in(U"以视作称成变改分化认", prev)) return "wéi";
      return "wèi";
    case U'都': return "dōu";
    case U'好': return "hǎo";
    case U'只':
      if (prev_single && in(kNumerals, prev)) return "zhī";
      return "zhǐ";
    case U'种':
      if (prev_single && in(kNumerals, prev)) return "zhǒng";
      if (in(U"树花菜地田草瓜豆麦稻粮", next)) return "zhòng";
      return "zhǒng";
    case U'数':
      if (in(U"一了着过钱到得星", next) || (prev == U'一' && prev2 == U'数')) return "shǔ";
      return "shù";
    case U'便': return "biàn";
    case U'空':
      if (prev_single && in(U"有没", prev)) return "kòng";
      return "kōng";
    case U'处': return "chù";
    case U'差': return "chà";
    case U'发': return "fā";
    case U'朝': return "cháo";
    case U'调':
      if (in(U"低高大小亮暗慢快匀好整", next)) return "tiáo";
      return "diào";
    case U'弹':
      if (in(U"得了着过钢琴吉奏唱", next)) return "tán";
      break;
    case U'乐': return "lè";
    case U'觉':
      // Looks back at most three characters for 睡, across segment borders: in 睡了一觉 the third step
      // finds it.
      for (std::size_t k = seg.start; k > 0 && seg.start - k < 3;) {
        if (run[--k] == U'睡') return "jiào";
      }
      return "jué";
    case U'传': return "chuán";
    case U'落': return "luò";
    case U'干':
      if ((prev_single && in(kDegree, prev)) || in(U"净燥旱杯脆", next)) return "gān";
      return "gàn";
    case U'相': return "xiāng";
    case U'看': return "kàn";
    case U'要': return "yào";
    case U'应': return "yīng";
    default: break;
  }
  // Characters without a rule, and 弹 when its rule does not apply, take the first reading in the
  // table.
  return syllable(d::kCharReadings[d::kCharFirst[index]]);
}

// A phrase costs from 0.68 (all bonuses) to 1.0, whatever its length, and a single character costs
// 1.0. Even with the 0.2 penalty a phrase costs at most 1.2, less than the 2.0 of two single
// characters.
double phrase_cost(uint32_t node) {
  uint8_t src = d::kNodeSources[node];
  double cost = 1.0;
  if (src & 8) cost -= 0.1;   // the common-phrase list
  if (src & 16) cost -= 0.1;  // hand fixes
  if (src & 2) cost -= 0.05;  // dictionary
  if (src & 4) cost -= 0.05;  // the 地 list
  if (src & 1) cost -= 0.02;  // idioms
  return cost;
}

// Two-character phrases that end in an aspect particle (到了, 落了) are
// weaker than the word they would split: 得到|了, not 得|到了.
double particle_penalty(const std::u32string& run, std::size_t start, std::size_t len) {
  // If 得到 and 到了 both have only the dictionary bonus, 得到|了 costs 1.95 and 得|到了 2.15. Without the
  // penalty they would tie, and the tie rule in read_run would pick 到了.
  if (len == 2 && in(U"了着过", run[start + 1])) return 0.2;
  // 这|种花 is 这种|花: after a numeral or demonstrative, 种 and 只 are
  // measure words and belong to what comes before.
  if (start > 0 && in(U"种只", run[start]) && in(kNumerals, run[start - 1])) return 0.2;
  return 0.0;
}

// Segments one run of characters that all have readings, then reads it.
void read_run(const std::u32string& run, const std::vector<uint32_t>& index, std::vector<std::string_view>& out) {
  const std::size_t n = run.size();
  // cost[k] is the least cost of the first k characters and back[k] the last segment of that cut.
  // Every segment leads forward, so cost[i] is final when the loop reaches i.
  std::vector<double> cost(n + 1, std::numeric_limits<double>::infinity());
  std::vector<Segment> back(n + 1);
  cost[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (cost[i] == std::numeric_limits<double>::infinity()) continue;
    auto relax = [&](std::size_t len, uint32_t node) {
      // Sums of decimal bonuses pick up rounding errors, so costs within 1e-9 of each other count
      // as equal below.
      double c = cost[i] + (node == kNone ? 1.0 : phrase_cost(node) + particle_penalty(run, i, len));
      // Ties go to the longer last segment: right-aligned words, as backward
      // maximum matching would choose, which suits Chinese better.
      if (c < cost[i + len] - 1e-9 || (c < cost[i + len] + 1e-9 && len > back[i + len].length)) {
        cost[i + len] = c;
        back[i + len] = {i, len, node};
      }
    };
    // The single-character step makes every position reachable, so a cut exists even where no
    // phrase matches.
    relax(1, kNone);
    uint32_t node = 0;
    for (std::size_t j = i; j < n; ++j) {
      node = child(node, run[j]);
      if (node == kNone) break;
      // A match does not stop the walk, so shorter and longer phrases from the same start all
      // compete.
      if (j > i && d::kNodeReading[node] != kNone) relax(j - i + 1, node);
    }
  }
  std::vector<Segment> segs;
  // The links run from the end of the run to its start, hence the reversal afterwards.
  for (std::size_t k = n; k > 0; k = back[k].start) segs.push_back(back[k]);
  std::reverse(segs.begin(), segs.end());
  // Reading waits until the whole cut is known, because single also looks at the segment after its
  // own.
  for (std::size_t s = 0; s < segs.size(); ++s) {
    const Segment& seg = segs[s];
    if (seg.node == kNone) {
      out.push_back(single(run, segs, s, index[seg.start]));
    } else {
      // The generator stores one syllable per character of a phrase, so out gains exactly one
      // reading for each character, which convert relies on.
      const uint16_t* r = d::kPhraseReadings + d::kNodeReading[seg.node];
      for (std::size_t k = 0; k < seg.length; ++k) out.push_back(syllable(r[k]));
      // 过得|真快: a phrase-final 得 before a degree word is the particle.
      std::size_t end = seg.start + seg.length;
      if (run[end - 1] == U'得' && out.back() == "dé" && end < run.size() && in(U"很真太挺非好不多这那么", run[end]))
        out.back() = "de";
    }
  }
}

}  // namespace

// Throws when a table is empty. readings_of does without this check, since a search in an empty
// character table finds nothing.
void load() {
  if (d::kCharCount == 0 || d::kNodeCount == 0 || d::kSyllableCount == 0)
    throw std::runtime_error("拼音数据缺失。");
}

std::vector<std::string> readings_of(char32_t cp) {
  std::vector<std::string> out;
  uint32_t i = char_index(cp);
  if (i == kNone) return out;
  for (uint32_t k = d::kCharFirst[i]; k < d::kCharFirst[i + 1]; ++k)
    out.emplace_back(syllable(d::kCharReadings[k]));
  return out;
}

std::vector<Item> convert(std::string_view text, bool heteronyms) {
  load();
  std::vector<Item> items;
  std::u32string run;
  std::vector<uint32_t> index;
  std::vector<std::string_view> readings;
  // Reads the gathered run and adds one item per character; run, index and readings share the same
  // positions.
  auto flush_run = [&] {
    if (run.empty()) return;
    readings.clear();
    read_run(run, index, readings);
    for (std::size_t k = 0; k < run.size(); ++k) {
      Item item;
      item.text = utf8::encode(run[k]);
      item.readings.emplace_back(readings[k]);
      if (heteronyms) {
        for (uint32_t r = d::kCharFirst[index[k]]; r < d::kCharFirst[index[k] + 1]; ++r) {
          std::string_view s = syllable(d::kCharReadings[r]);
          // The reading chosen in context already stands first, so it is skipped when the table
          // lists it too.
          if (std::find(item.readings.begin(), item.readings.end(), s) == item.readings.end())
            item.readings.emplace_back(s);
        }
      }
      items.push_back(std::move(item));
    }
    run.clear();
    index.clear();
  };
  std::string plain;  // pending text without pinyin
  auto flush_plain = [&] {
    if (plain.empty()) return;
    items.push_back({std::move(plain), {}});
    // A moved-from string has an unspecified value, so it is emptied before reuse.
    plain.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = utf8::next(text, i);
    uint32_t k = char_index(cp);
    if (k != kNone) {
      // Pending plain text goes out before the run starts, and a run before plain text resumes. At
      // most one of the two is filled at a time, which keeps the items in text order.
      flush_plain();
      run.push_back(cp);
      index.push_back(k);
      continue;
    }
    flush_run();
    // White space ends both kinds of item and is dropped, so 中 国 makes two runs and cannot match
    // as one phrase.
    if (utf8::is_space(cp)) {
      flush_plain();
    } else {
      utf8::append(plain, cp);
    }
  }
  flush_run();
  flush_plain();
  return items;
}

std::string to_numbered(std::string_view s) {
  struct Mark {
    char32_t marked;
    // 0 for a combining mark, whose letter has already been copied: "m" followed by U+0300 becomes
    // "m4".
    char32_t base;
    char tone;
  };
  static constexpr Mark kMarks[] = {
      {U'ā', U'a', '1'}, {U'á', U'a', '2'}, {U'ǎ', U'a', '3'}, {U'à', U'a', '4'}, {U'ē', U'e', '1'},
      {U'é', U'e', '2'}, {U'ě', U'e', '3'}, {U'è', U'e', '4'}, {U'ī', U'i', '1'}, {U'í', U'i', '2'},
      {U'ǐ', U'i', '3'}, {U'ì', U'i', '4'}, {U'ō', U'o', '1'}, {U'ó', U'o', '2'}, {U'ǒ', U'o', '3'},
      {U'ò', U'o', '4'}, {U'ū', U'u', '1'}, {U'ú', U'u', '2'}, {U'ǔ', U'u', '3'}, {U'ù', U'u', '4'},
      {U'ǖ', U'ü', '1'}, {U'ǘ', U'ü', '2'}, {U'ǚ', U'ü', '3'}, {U'ǜ', U'ü', '4'}, {U'ń', U'n', '2'},
      {U'ň', U'n', '3'}, {U'ǹ', U'n', '4'}, {U'ḿ', U'm', '2'}, {U'\u0304', 0, '1'}, {U'\u0301', 0, '2'},
      {U'\u030C', 0, '3'}, {U'\u0300', 0, '4'},
  };
  std::string out;
  // Stays 5, the neutral tone, when no mark is found.
  char tone = '5';
  bool letters = !s.empty();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = utf8::next(s, i);
    const Mark* m = std::find_if(std::begin(kMarks), std::end(kMarks), [&](const Mark& x) { return x.marked == cp; });
    if (m != std::end(kMarks)) {
      tone = m->tone;
      if (m->base) utf8::append(out, m->base);
      continue;
    }
    if (!((cp >= U'a' && cp <= U'z') || cp == U'ü' || cp == U'ê')) letters = false;
    utf8::append(out, cp);
  }
  // One character outside the accepted letters returns the whole input untouched, so "Yín" with
  // its capital stays as it is; so does an empty string.
  if (!letters) return std::string(s);
  out.push_back(tone);
  return out;
}

}  // namespace zemo::desktop::pinyin
