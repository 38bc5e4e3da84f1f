/*
 * Cuts words into subword units by replaying learned merges, earliest listed first. The
 * constructor turns the codes stream into two tables: pair to rank, which drives the merging in
 * encode, and merged text to pair, which lets encode undo merges whose result the vocabulary
 * lacks. Lines and token lists both pass through append_word, which isolates glossary matches,
 * encodes each segment and marks every unit but the word's last with the separator. Finished words
 * stay in the segmenter's cache, so changing its codes, vocabulary or glossaries after use
 * requires clearing that cache.
 */
#include "bpe/bpe.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <atomic>
#include <memory>
#include <sstream>

namespace zemo::bpe {

namespace {

constexpr std::string_view kEndOfWord = "</w>";
constexpr std::string_view kLineSpace = "\r\n ";

// Atomic rather than locked: codes are read under other components' locks.
std::atomic<std::shared_ptr<const ExitHandler>>& exit_handler() {
  // A function-local static is initialised on first use, so a handler can be set even while other
  // static objects are still being constructed.
  static std::atomic<std::shared_ptr<const ExitHandler>> h;
  return h;
}

[[noreturn]] void end_process(int status) {
  // The loaded shared_ptr keeps the handler alive while it runs, even if another thread replaces
  // it meanwhile. A handler that throws leaves through here and never reaches std::exit.
  if (auto h = exit_handler().load(); h && *h) (*h)(status);
  std::exit(status);
}

// Trims spaces, carriage returns and newlines from both ends. Tabs stay. The result is a view into
// s, so it must not outlive that text.
std::string_view strip_line(std::string_view s) {
  std::size_t b = s.find_first_not_of(kLineSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kLineSpace);
  return s.substr(b, e - b + 1);
}

// Keeps empty fields: "a  b" with two spaces gives "a", "" and "b", and an empty input gives one
// empty field. Callers that require exactly two fields therefore reject doubled spaces and blank
// lines. The views point into the caller's text.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Length of the UTF-8 sequence starting at s[i]; a stray byte is a
// character of its own so that nothing is ever lost.
std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so it opens a
  // two-byte sequence. Continuation bytes and invalid lead bytes count as 1.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, which also keeps the loop
  // below within bounds.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

bool single_char(std::string_view s) { return !s.empty() && char_len(s, 0) == s.size(); }

long long parse_int(std::string_view field) {
  // Whole numbers only, as the header promises; anything else is the
  // number-parsing error.
  std::string t(field);
  std::size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  std::size_t e = t.size();
  while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
  std::string_view v(t.data() + b, e - b);
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  // An empty field or a lone sign has no digits and is rejected.
  bool digits = i < v.size();
  for (std::size_t k = i; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') digits = false;
  if (!digits) throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
  // A value too large for long long is reported as the same error as malformed text, so callers
  // have one exception type to handle.
  try {
    return std::stoll(std::string(v));
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
  }
}

Version parse_version(const std::string& header) {
  // Last white-space separated field, trailing ".0…" groups removed.
  std::istringstream fields(header);
  std::string field, last;
  while (fields >> field) last = field;
  // "0.2.0" loses its last group and becomes {0, 2}, while "0.20" stays because its last group is
  // not all zeros. A trailing dot ends the loop and leaves an empty part, which parse_int rejects.
  for (;;) {
    std::size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot + 1 >= last.size()) break;
    if (last.find_first_not_of('0', dot + 1) != std::string::npos) break;
    last.resize(dot);
  }
  Version v;
  for (auto part : split_on(last, '.')) v.push_back(parse_int(part));
  return v;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Undoes the merge that produced segment and repeats on each half until the vocabulary knows it or
// no merge is recorded. In the second case the piece is emitted anyway, so the output can hold
// units outside the vocabulary. final says that the segment ends the word, where units are checked
// without the separator.
void recursive_split(const std::string& segment, const CodesReverse& codes, const Vocab& vocab,
                     std::string_view separator, bool final, Units& out) {
  const Pair* pair = nullptr;
  if (final) {
    // Segments travel without the end marker, but the table holds word-final merges with it, so it
    // is added back for the look-up. For "the" the key is "the</w>", which may yield "th" and
    // "e</w>".
    auto it = codes.find(segment + std::string(kEndOfWord));
    if (it != codes.end()) pair = &it->second;
  } else {
    auto it = codes.find(segment);
    if (it != codes.end()) pair = &it->second;
  }
  if (!pair) {
    out.push_back(segment);
    return;
  }
  std::string left = pair->first;
  std::string right = pair->second;
  // Drops the marker from the right half, as the vocabulary check and the recursion both expect
  // bare text.
  if (final) right.resize(right.size() >= kEndOfWord.size() ? right.size() - kEndOfWord.size() : 0);
  if (vocab.count(left + std::string(separator)))
    out.push_back(left);
  else
    recursive_split(left, codes, vocab, separator, false, out);
  bool right_known = final ? vocab.count(right) > 0 : vocab.count(right + std::string(separator)) > 0;
  if (right_known)
    out.push_back(right);
  else
    recursive_split(right, codes, vocab, separator, final, out);
}

// Checks units in the form they will have in the output: with the separator for all but the last,
// bare for the last. A unit the vocabulary knows is kept whole; the others are split in place, so
// the order is preserved.
Units check_vocab_and_split(const Units& orig, const CodesReverse& codes, const Vocab& vocab,
                            std::string_view separator) {
  Units out;
  for (std::size_t i = 0; i + 1 < orig.size(); ++i) {
    if (vocab.count(orig[i] + std::string(separator)))
      out.push_back(orig[i]);
    else
      recursive_split(orig[i], codes, vocab, separator, false, out);
  }
  if (!orig.empty()) {
    if (vocab.count(orig.back()))
      out.push_back(orig.back());
    else
      recursive_split(orig.back(), codes, vocab, separator, true, out);
  }
  return out;
}

std::mt19937_64& thread_rng() {
  // One generator per thread, so callers that pass no generator need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

void set_exit_handler(ExitHandler handler) {
  // An empty handler is stored as a null pointer, which end_process takes as the default.
  exit_handler().store(handler ? std::make_shared<const ExitHandler>(std::move(handler)) : nullptr);
}

Units encode(std::string_view orig, const Codes& bpe_codes, const CodesReverse& bpe_codes_reverse,
             const Vocab* vocab, std::string_view separator, const Version& version, Cache* cache,
             const std::regex* glossaries_regex, double dropout, std::mt19937_64* rng) {
  // A split made with dropout is random. Caching it would repeat one draw for ever and also hand
  // it to later calls without dropout.
  const bool use_cache = cache && !(dropout > 0.0);
  if (use_cache) {
    auto it = cache->find(orig);
    if (it != cache->end()) return it->second;
  }
  // A word that matches a glossary entry as a whole stays in one piece and skips the vocabulary
  // check.
  if (glossaries_regex && std::regex_match(orig.begin(), orig.end(), *glossaries_regex)) {
    Units word{std::string(orig)};
    if (use_cache) cache->emplace(std::string(orig), word);
    return word;
  }
  // A single character has nothing to merge, so it returns as it is, without a vocabulary check or
  // a cache entry.
  if (single_char(orig)) return Units{std::string(orig)};

  const bool v01 = version == Version{0, 1};
  const bool v02 = version == Version{0, 2};
  // Cached words, glossary words and single characters have already returned, so an unsupported
  // version shows only on the first word that needs merging.
  if (!v01 && !v02) throw NotImplementedError();

  Units word;
  word.reserve(orig.size() + 1);
  for (std::size_t i = 0; i < orig.size();) {
    std::size_t n = char_len(orig, i);
    word.emplace_back(orig.substr(i, n));
    i += n;
  }
  // In version 0.1 the end marker is a unit of its own, in 0.2 it is part of the last character:
  // "the" starts as t, h, e, </w> or as t, h, e</w>.
  if (v01)
    word.emplace_back(kEndOfWord);
  else if (!word.empty())
    word.back().append(kEndOfWord);

  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::mt19937_64& gen = rng ? *rng : thread_rng();
  std::vector<std::pair<int, std::size_t>> candidates;  // rank, position
  std::vector<std::size_t> positions;
  Units merged;
  // Each round applies the best-ranked pair present and shortens the word by at least one unit, so
  // the loop ends.
  while (word.size() > 1) {
    candidates.clear();
    int best_rank = -1;
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      // The number is drawn before the table look-up, so a round uses one draw per adjacent pair
      // whether or not the pair is known. A skipped pair gets a new draw next round, unless no
      // known pair survived and merging stops. At dropout 1 nothing merges, as draws stay below 1.
      if (dropout > 0.0 && !(uniform(gen) > dropout)) continue;
      auto it = bpe_codes.find(std::pair<std::string_view, std::string_view>(word[i], word[i + 1]));
      if (it == bpe_codes.end()) continue;
      candidates.emplace_back(it->second, i);
      if (best_rank < 0 || it->second < best_rank) best_rank = it->second;
    }
    if (best_rank < 0) break;
    // A rank names one pair: all its surviving occurrences, left to right.
    positions.clear();
    for (const auto& [rank, pos] : candidates)
      if (rank == best_rank) positions.push_back(pos);
    // Copies, because the loop below moves strings out of word while later occurrences still need
    // both halves.
    const std::string first = word[positions.front()];
    const std::string second = word[positions.front() + 1];
    merged.clear();
    merged.reserve(word.size());
    std::size_t i = 0;
    // Positions ascend and i is the first unit not yet consumed. For a, a, a, b</w> and the pair
    // (a, a) the positions are 0 and 1: the first merge sets i to 2, position 1 is skipped, and
    // the result is aa, a, b</w>.
    for (std::size_t j : positions) {
      if (j < i) continue;  // overlaps the occurrence just merged
      for (std::size_t k = i; k < j; ++k) merged.push_back(std::move(word[k]));
      merged.push_back(first + second);
      i = j + 2;
    }
    for (std::size_t k = i; k < word.size(); ++k) merged.push_back(std::move(word[k]));
    word.swap(merged);
  }

  // Takes the end marker off again: as a whole unit if nothing merged with it, otherwise as the
  // tail of the last unit. The vocabulary step below needs bare text.
  if (word.empty()) {
    // An empty segment (a glossary split can leave one) has no units.
  } else if (word.back() == kEndOfWord)
    word.pop_back();
  else if (ends_with(word.back(), kEndOfWord))
    word.back().resize(word.back().size() - kEndOfWord.size());

  if (vocab) word = check_vocab_and_split(word, bpe_codes_reverse, *vocab, separator);

  if (use_cache) cache->emplace(std::string(orig), word);
  return word;
}

Vocab read_vocabulary(std::istream& in, std::optional<long long> threshold) {
  Vocab vocabulary;
  std::string line;
  while (std::getline(in, line)) {
    // Stripping also removes the carriage return of Windows line ends. A blank line has one field
    // and is an error.
    auto fields = split_on(strip_line(line), ' ');
    if (fields.size() != 2)
      throw std::invalid_argument("vocabulary line is not a unit and a frequency: " + line);
    // The count is parsed even without a threshold, so a malformed number is always reported.
    long long freq = parse_int(fields[1]);
    if (!threshold || freq >= *threshold) vocabulary.emplace(fields[0]);
  }
  return vocabulary;
}

BPE::BPE(std::istream& codes, int merges, std::string sep, std::optional<Vocab> vocabulary,
         std::optional<std::vector<std::string>> glossary_list)
    : separator(std::move(sep)), vocab(std::move(vocabulary)), rng_(std::random_device{}()) {
  // A stream left in a failed state by earlier reading would refuse the seek, so its flags are
  // cleared first.
  codes.clear();
  codes.seekg(0);
  std::string content{std::istreambuf_iterator<char>(codes), std::istreambuf_iterator<char>()};
  codes.clear();
  codes.seekg(0, std::ios::end);

  std::size_t body = 0;
  int offset = 1;
  {
    std::size_t nl = content.find('\n');
    std::string first = content.substr(0, nl == std::string::npos ? content.size() : nl + 1);
    if (first.rfind("#version:", 0) == 0) {
      version = parse_version(first);
      body = first.size();
      offset = 2;
    } else {
      // Without a header the first line is already a merge, so body stays 0.
      version = {0, 1};
    }
  }
  // Trailing newlines are cut so that the end of the file does not count as an empty merge line.
  // Blank lines between merges are still errors.
  std::string_view rest(content);
  rest.remove_prefix(body);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);

  std::vector<Pair> lines;
  auto raw = split_on(rest, '\n');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A negative limit takes all lines. The test comes before parsing, so malformed lines beyond
    // the limit go unnoticed.
    if (merges >= 0 && i >= static_cast<std::size_t>(merges)) break;
    auto fields = split_on(strip_line(raw[i]), ' ');
    if (fields.size() != 2) {
      std::string joined;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) joined += ' ';
        joined += fields[k];
      }
      std::cerr << "Error: invalid line " << (i + offset) << " in BPE codes file: " << joined << "\n"
                << "The line should exist of exactly two subword units, separated by whitespace"
                << std::endl;
      end_process(1);
    }
    lines.emplace_back(std::string(fields[0]), std::string(fields[1]));
  }

  bpe_codes.reserve(lines.size());
  // The rank is the line index. emplace keeps the existing entry, so a pair listed twice has the
  // rank of its first listing.
  for (std::size_t i = 0; i < lines.size(); ++i) bpe_codes.emplace(lines[i], static_cast<int>(i));

  // Where two pairs concatenate to the same text, the pair whose last
  // listing comes earliest in the file names it.
  std::vector<const Pair*> order;
  {
    // The set holds views and order holds pointers into lines, so lines must not change until the
    // reverse table is filled.
    std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash, PairEq> seen;
    for (std::size_t i = lines.size(); i-- > 0;)
      if (seen.emplace(lines[i].first, lines[i].second).second) order.push_back(&lines[i]);
  }
  bpe_codes_reverse.reserve(order.size());
  // Assignment overwrites, and order runs from the end of the file to its start, so the earliest
  // line is written last and wins. With "a bc" above "ab c", the text abc maps to (a, bc).
  for (const Pair* p : order) bpe_codes_reverse[p->first + p->second] = *p;

  if (glossary_list && !glossary_list->empty()) {
    glossaries = *glossary_list;
    std::string alternation;
    for (std::size_t i = 0; i < glossaries.size(); ++i) {
      if (i) alternation += '|';
      alternation += glossaries[i];
    }
    // Entries are regular expressions. The anchored alternation recognises whole words in encode,
    // while the separate patterns find matches inside a word.
    glossaries_regex.emplace("^(" + alternation + ")$");
    for (const auto& g : glossaries) glossary_patterns_.emplace_back(g);
  }
}

std::vector<std::string> BPE::isolate_glossaries(const std::string& word) const {
  std::vector<std::string> segments{word};
  for (const auto& pattern : glossary_patterns_) {
    std::vector<std::string> next;
    for (const auto& segment : segments) {
      // A segment that is wholly a match needs no cutting, and one without a match has nothing to
      // cut out.
      if (std::regex_match(segment, pattern) || !std::regex_search(segment, pattern)) {
        next.push_back(segment);
        continue;
      }
      std::vector<std::string> pieces;
      std::size_t last = 0;
      // Collects the text before each match and the match itself. For the entry USA, "1934USABUSA"
      // gives 1934, USA, B, USA and an empty ending.
      for (auto it = std::sregex_iterator(segment.begin(), segment.end(), pattern);
           it != std::sregex_iterator(); ++it) {
        std::size_t pos = static_cast<std::size_t>(it->position(0));
        pieces.push_back(segment.substr(last, pos - last));
        pieces.push_back(it->str(0));
        last = pos + static_cast<std::size_t>(it->length(0));
      }
      std::string ending = segment.substr(last);
      // Empty pieces arise when a match starts the segment or directly follows another one, and
      // they are dropped.
      for (auto& p : pieces)
        if (!p.empty()) next.push_back(std::move(p));
      if (!ending.empty()) next.emplace_back(strip_line(ending));
    }
    segments.swap(next);
  }
  return segments;
}

void BPE::append_word(std::string_view word, double dropout, Units& out) {
  const std::regex* gr = glossaries_regex ? &*glossaries_regex : nullptr;
  const Vocab* vp = vocab ? &*vocab : nullptr;
  Units units;
  if (glossary_patterns_.empty()) {
    units = encode(word, bpe_codes, bpe_codes_reverse, vp, separator, version, &cache, gr, dropout, &rng_);
  } else {
    for (const auto& segment : isolate_glossaries(std::string(word))) {
      Units u = encode(segment, bpe_codes, bpe_codes_reverse, vp, separator, version, &cache, gr, dropout,
                       &rng_);
      for (auto& x : u) units.push_back(std::move(x));
    }
  }
  // An empty word has no units, and back() below needs at least one.
  if (units.empty()) return;
  // The separator marks units that continue into the next one, so "the" cut into th and e becomes
  // "th@@" and "e". Pieces cut at a glossary match are joined the same way.
  for (std::size_t i = 0; i + 1 < units.size(); ++i) out.push_back(units[i] + separator);
  out.push_back(std::move(units.back()));
}

// Takes each token as one word, even if it contains spaces; empty tokens add nothing.
Units BPE::segment_tokens(const std::vector<std::string>& tokens, double dropout) {
  Units out;
  out.reserve(tokens.size() * 2);
  for (const auto& w : tokens) {
    if (w.empty()) continue;
    append_word(w, dropout, out);
  }
  return out;
}

std::string BPE::segment(std::string_view line, double dropout) {
  Units out;
  // Only spaces separate words, and a run of them becomes one space in the result. A tab stays
  // inside its word.
  for (auto w : split_on(strip_line(line), ' ')) {
    if (w.empty()) continue;
    append_word(w, dropout, out);
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += ' ';
    joined += out[i];
  }
  return joined;
}

// Puts the original outer whitespace back around the segmented text, so line endings and
// indentation survive. A line with nothing but spaces and line ends is returned unchanged.
std::string BPE::process_line(std::string_view line, double dropout) {
  std::size_t lead = line.find_first_not_of(kLineSpace);
  if (lead == std::string_view::npos) return std::string(line);
  std::size_t tail_start = line.find_last_not_of(kLineSpace) + 1;
  std::string out(line.substr(0, lead));
  out += segment(line, dropout);
  out += line.substr(tail_start);
  return out;
}

}  // namespace zemo::bpe
