/*
 * Checks the identifier from byte counting to ranked results. Feature counts are compared with a
 * plain one-byte-at-a-time walk of the same transition table, over many lengths, byte mixes and
 * table shapes. Scores, ties, normalisation and language restriction are worked out by hand on a
 * three-class tiny model, and the embedded model serves for realistic and malformed text. Tests
 * that only read share two constant identifiers; those that restrict languages build their own,
 * and the last one changes the module-level default and has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "langid/identifier.h"
#include "tests/langid/tiny_model.h"
#include "tests/support/support.h"

namespace zemo::langid {
namespace {

using test::tiny;
using test::tiny_record;

// Both identifiers are built on the first call, whichever is asked for, and then kept, so the
// model text is decoded once for each. They are handed out as const because a restriction set by
// one test would leak into the others.
const LanguageIdentifier& real(bool norm) {
  static const LanguageIdentifier raw = LanguageIdentifier::from_modelstring(model(), false);
  static const LanguageIdentifier normed = LanguageIdentifier::from_modelstring(model(), true);
  return norm ? normed : raw;
}

TEST(Identifier, CountsOneFeatureListPerVisitedState) {
  // The separator in "aab-b" adds to neither feature: two a's and two b's give {2, 2}.
  const auto id = tiny(false);
  EXPECT_EQ(id.instance2fv("aab-b"), (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(id.instance2fv(""), (std::vector<std::uint32_t>{0, 0}));
  // Scores are counts times weights plus priors.
  const auto s = id.nb_classprobs({2, 1});
  EXPECT_EQ(s, (std::vector<double>{-5.0, -7.0, -7.5}));
}

// One plain pass from state 0, straight from the record's row-major table.
std::vector<std::uint32_t> sequential_counts(const ModelRecord& m, std::size_t numfeats, std::string_view text) {
  // Every index in tk_output has to be below numfeats, since the increments below are not
  // bounds-checked.
  std::vector<std::uint32_t> want(numfeats, 0);
  std::uint32_t state = 0;
  for (unsigned char b : text) {
    // Each state owns 256 consecutive entries. The byte is read as unsigned, or values from 0x80
    // up could give a negative offset.
    state = m.tk_nextmove[state * 256 + b];
    // Features are counted after the move, so the start state contributes only when the walk
    // returns to it. A state without an entry adds nothing.
    if (auto it = m.tk_output.find(state); it != m.tk_output.end())
      for (auto f : it->second) ++want[f];
  }
  return want;
}

// Deterministic bytes of every value.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    // Unsigned arithmetic wraps, so a seed gives the same text on every run. The top byte is used
    // because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string repeat_to(std::size_t n, const std::vector<std::string>& parts) {
  std::string text;
  // The index is scrambled so that the parts do not simply cycle: with five parts the order begins
  // 0, 2, 4, 2, 4, 1. The list must not be empty, and the final cut may fall inside a character.
  for (std::size_t i = 0; text.size() < n; ++i) text += parts[(i * 7 + i / 3) % parts.size()];
  text.resize(n);
  return text;
}

TEST(Identifier, CountsExactlyLikeOneSequentialPassAtEveryLength) {
  const auto m = decode_model_text(model());
  const auto& id = real(false);
  // One byte more than the longest length tested, so every prefix lies inside the text.
  constexpr std::size_t kMax = 50'001;
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"mixed scripts", repeat_to(kMax, {"Съешь же ещё этих мягких французских булок. ", "The quick brown fox. ",
                                         "日本語の文章です。", "\xFF\x00\xC3", "zażółć gęślą jaźń "})},
      {"all byte values", noise(kMax, 7)},
      {"invalid UTF-8",
       repeat_to(kMax, {"\xFF\xFE", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xC3", "\x80\x80 "})},
      {"NUL bytes", repeat_to(kMax, {std::string(5, '\0'), "der ", std::string(1, '\0'), std::string("Hund\0\0", 6)})},
      {"one byte over and over", std::string(kMax, 'a')},
  };
  // Every length up to 16, then both sides of every multiple of 64 bytes,
  // which include all the borders of the counting loop's blocks and chunks
  // (and of their sums) up to 20 KB, then two longer ones.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 16; ++n) lengths.push_back(n);
  // This adds 63, 64, 65, then 127, 128, 129, up to 20481. The list has to stay in ascending order
  // because the reference walk below only moves forward.
  for (std::size_t n = 64; n <= 20 * 1024; n += 64)
    for (std::size_t d : {n - 1, n, n + 1}) lengths.push_back(d);
  lengths.push_back(33333);
  lengths.push_back(50000);
  for (const auto& [name, text] : texts) {
    // The expected counts grow with the prefix: one pass serves every length.
    std::vector<std::uint32_t> want(id.nb_numfeats(), 0);
    std::uint32_t state = 0;
    std::size_t done = 0;
    for (std::size_t len : lengths) {
      // Only the bytes added since the previous length are walked: going from 63 to 64 takes one
      // step. State and counts carry over, so a shorter length after a longer one would be
      // compared with counts that are too high.
      for (; done < len; ++done) {
        state = m.tk_nextmove[state * 256 + static_cast<unsigned char>(text[done])];
        if (auto it = m.tk_output.find(state); it != m.tk_output.end())
          for (auto f : it->second) ++want[f];
      }
      ASSERT_EQ(id.instance2fv(std::string_view(text.data(), len)), want) << name << ", " << len << " bytes";
    }
  }
  // And texts long enough for many blocks.
  const std::string big =
      repeat_to(3'000'017, {"Der schnelle braune Fuchs. ", "Съешь же ещё. ", "\xE4\xB8", noise(300, 3)});
  // 3,000,017 is 17 more than a multiple of 64, so a short tail remains after the last full 64
  // bytes.
  EXPECT_EQ(id.instance2fv(big), sequential_counts(m, id.nb_numfeats(), big));
}

// A model over any table: `next(s, b)` for every entry, state s listing
// feature s % 5 when s % 3 == 1.
ModelRecord synthetic(std::size_t states, const std::function<std::uint16_t(std::size_t, int)>& next) {
  // Five features by two classes, all with the same weight: only the counts matter for these
  // tables. State numbers are stored in 16 bits, so 65536 states is the most that can be
  // addressed.
  ModelRecord m;
  m.nb_classes = {"x", "y"};
  m.nb_pc = {0.0f, 0.0f};
  m.nb_ptc.assign(5 * 2, -1.0f);
  m.tk_nextmove.resize(states * 256);
  // `next` is called once per entry, state by state and byte by byte. Callers that draw random
  // numbers in it rely on this order for a repeatable table.
  for (std::size_t s = 0; s < states; ++s)
    for (int b = 0; b < 256; ++b) m.tk_nextmove[s * 256 + b] = next(s, b);
  // States 1, 4, 7 and so on get a list: state 4 lists feature 4, state 7 feature 2, state 10
  // feature 0. A one-state table has no lists, so its counts stay zero.
  for (std::size_t s = 1; s < states; s += 3)
    m.tk_output[static_cast<std::uint32_t>(s)] = {static_cast<std::uint32_t>(s % 5)};
  return m;
}

TEST(Identifier, CountsExactlyForAnyTableShape) {
  std::uint32_t seed = 11;
  // The random cases share this seed by reference, so each table depends on the cases run before
  // it; reordering them changes the tables. The shift leaves 24 bits, enough for the largest
  // modulus, 65536.
  const auto rnd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  struct Case {
    const char* name;
    std::size_t states;
    std::function<std::uint16_t(std::size_t, int)> next;
  };
  // The sizes 256 and 257 sit on either side of what one byte can number, and 65536 is the full
  // 16-bit range. In the seven-state table every byte shifts all states equally, so walks starting
  // at 0 and 3 stay 3 apart modulo 7. In the last table the columns agree on states 0 to 298 and
  // differ only at 299, where byte b leads to state b.
  const std::vector<Case> cases = {
      {"one state", 1, [](std::size_t, int) -> std::uint16_t { return 0; }},
      // A walk begun in another state never meets the true one, so every
      // chunk's correction runs to its end.
      {"never resynchronising", 7, [](std::size_t s, int b) { return static_cast<std::uint16_t>((s + b + 1) % 7); }},
      {"256 random states", 256, [&](std::size_t, int) { return static_cast<std::uint16_t>(rnd() % 256); }},
      {"257 random states", 257, [&](std::size_t, int) { return static_cast<std::uint16_t>(rnd() % 257); }},
      {"513 random states", 513, [&](std::size_t, int) { return static_cast<std::uint16_t>(rnd() % 513); }},
      {"65536 random states", 65536, [&](std::size_t, int) { return static_cast<std::uint16_t>(rnd() % 65536); }},
      // Bytes that act alike share one stored column.
      {"three distinct columns", 700,
       [](std::size_t s, int b) { return static_cast<std::uint16_t>((s * 2654435761u + (b % 3) * 97) % 700); }},
      // Columns equal but for the last state's entry must stay apart.
      {"columns differing in the last entry", 300,
       [](std::size_t s, int b) { return static_cast<std::uint16_t>(s == 299 ? b % 300 : s + 1); }},
  };
  // The long run of one byte between two noisy stretches makes the walk go from irregular input to
  // repeated input and back.
  const std::string text = noise(40'000, 5) + std::string(9000, 'q') + noise(3333, 9);
  for (const auto& c : cases) {
    const ModelRecord m = synthetic(c.states, c.next);
    const LanguageIdentifier id(m.nb_ptc, m.nb_pc, 5, m.nb_classes, m.tk_nextmove, m.tk_output);
    EXPECT_EQ(id.num_states(), c.states) << c.name;
    // 1537 and 8705 are each one byte past a multiple of 64; the full text has 52333 bytes.
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{1537}, std::size_t{8705}, text.size()}) {
      const std::string_view t(text.data(), len);
      EXPECT_EQ(id.instance2fv(t), sequential_counts(m, 5, t)) << c.name << ", " << len << " bytes";
    }
  }
}

TEST(Identifier, ModelTextOfAnyTableCountsExactly) {
  // Through the model text: a table that is no trie is stored row by row.
  std::uint32_t seed = 3;
  const ModelRecord m = synthetic(300, [&seed](std::size_t, int) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint16_t>((seed >> 8) % 300);
  });
  const auto id = LanguageIdentifier::from_modelstring(encode_model_text(m));
  const std::string text = noise(50'001, 1);
  // The expected counts come from the record before encoding, so an error in writing or reading
  // the table would show here as well as one in counting.
  EXPECT_EQ(id.instance2fv(text), sequential_counts(m, 5, text));
}

TEST(Identifier, ShortTextsScoreExactlyAsTheDenseCounts) {
  // Texts short enough for the sparse counting and long enough for the
  // dense one, across the switch between the two: the scores must be the
  // same doubles as the product of instance2fv's counts.
  const auto& id = real(false);
  const std::string base = repeat_to(6000, {"Der Hund schläft. ", "日本語です。", "\xFF\x00\xC3", "la maison ",
                                            "Съешь же ещё. ", noise(40, 2)});
  // The border has to be at least 1, or `border - 1` would wrap. With at most 65536 states it is
  // no more than 4096, so `border + 1` still lies inside the 6000-byte base text.
  const std::size_t border = id.num_states() / 16;
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{300}, border - 1,
                          border, border + 1, std::size_t{6000}}) {
    const std::string_view t(base.data(), len);
    const auto want = id.nb_classprobs(id.instance2fv(t));
    const auto ranked = id.rank(t);
    ASSERT_EQ(ranked.size(), want.size());
    for (const auto& [code, value] : ranked) {
      // rank() orders by score while `want` follows class order, so each value is matched through
      // its code.
      const auto at = std::find(id.nb_classes().begin(), id.nb_classes().end(), code) - id.nb_classes().begin();
      // The comparison is exact on purpose: adding the same terms in another order could change
      // the last bits of a double.
      EXPECT_EQ(value, want[at]) << code << ", " << len << " bytes";
    }
  }
}

TEST(Identifier, TiesGoToFirstClassAndRankByCodeDescending) {
  // The two calls break ties differently, so classify() need not agree with the first entry of
  // rank(): for "ab" they give x and y.
  const auto id = tiny(true);
  // Empty text: equal priors, a three-way tie.
  EXPECT_EQ(id.classify("").first, "x");
  const auto r = id.rank("");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, "z");
  EXPECT_EQ(r[1].first, "y");
  EXPECT_EQ(r[2].first, "x");
  EXPECT_DOUBLE_EQ(r[0].second, 1.0 / 3);
  // "ab": x and y tie above z.
  EXPECT_EQ(id.classify("ab").first, "x");
  // The raw scores are -4 for x, -4 for y and -5 for z, so x gets 1 / (1 + 1 + exp(-1)), about
  // 0.42.
  EXPECT_DOUBLE_EQ(id.classify("ab").second, 1.0 / (2.0 + std::exp(-1.0)));
  const auto r2 = id.rank("ab");
  EXPECT_EQ(r2[0].first, "y");
  EXPECT_EQ(r2[1].first, "x");
  EXPECT_EQ(r2[2].first, "z");
}

TEST(Identifier, RawScoresAndRankOrder) {
  // Without normalisation the results are plain sums: each b costs x 3, y 1 and z 2.5, and the
  // priors are 0.
  const auto id = tiny(false);
  const auto [code, score] = id.classify("bbb");
  EXPECT_EQ(code, "y");
  EXPECT_EQ(score, -3.0);
  const auto r = id.rank("bbb");
  EXPECT_EQ(r[0], (Result{"y", -3.0}));
  EXPECT_EQ(r[1], (Result{"z", -7.5}));
  EXPECT_EQ(r[2], (Result{"x", -9.0}));
}

TEST(Identifier, NormalisationNeverExponentiatesRawScores) {
  // The expected values fit a probability of 1 divided by the sum of exp(other score - own score)
  // over all classes. The class's own term is 1, so the sum cannot be zero, whereas dividing
  // exponentials of the raw scores would end in 0 / 0.
  const auto id = tiny(true);
  // 1000 'a': scores -1000, -3000, -2500: exp of any of them is 0, yet the
  // winner's probability is exactly 1 and the others are exactly 0.
  const auto r = id.rank(std::string(1000, 'a'));
  EXPECT_EQ(r[0], (Result{"x", 1.0}));
  EXPECT_EQ(r[1].second, 0.0);
  EXPECT_EQ(r[2].second, 0.0);
  // 300 'a': z is 450 and y 600 below x, both short of the overflow point,
  // so they keep tiny non-zero values.
  const auto r2 = id.rank(std::string(300, 'a'));
  EXPECT_GT(r2[1].second, 0.0);
  EXPECT_GT(r2[2].second, 0.0);
  // 480 'a': z is 720 below x. exp(720) overflows, so z gets exactly 0
  // (although exp(-720) itself would still be a representable number).
  const auto r3 = id.rank(std::string(480, 'a'));
  EXPECT_EQ(r3[0], (Result{"x", 1.0}));
  EXPECT_EQ(r3[1], (Result{"z", 0.0}));
  // y is 960 below x, so its sum overflows as well and the quotient is exactly 0.
  EXPECT_EQ(r3[2], (Result{"y", 0.0}));
  // The scores are -6, -10 and -10, so x holds about 0.965 and the other two share the rest. This
  // checks the sum where no class rounds to 0 or 1.
  const auto mixed = id.rank("aaab");
  double sum = 0;
  for (const auto& [c, v] : mixed) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(Identifier, SetLanguagesAlwaysFromFullModelInClassOrder) {
  auto id = tiny(true);
  // Neither the order nor the repeated "z" matters: the result has each class once, in the model's
  // own order.
  id.set_languages(std::vector<std::string>{"z", "x", "z"});
  EXPECT_EQ(id.nb_classes(), (std::vector<std::string>{"x", "z"}));
  // With all classes present y would win with -4; among the rest z has -10 and x has -12.
  EXPECT_EQ(id.classify("bbbb").first, "z");  // y is out
  const auto r = id.rank("ab");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NEAR(r[0].second + r[1].second, 1.0, 1e-12);
  // A new restriction starts from the full model, not from {x, z}.
  id.set_languages(std::vector<std::string>{"y"});
  EXPECT_EQ(id.nb_classes(), (std::vector<std::string>{"y"}));
  // A single remaining class gets probability 1 however badly it scores, because normalisation
  // covers only the selected classes.
  EXPECT_EQ(id.classify("aaaa"), (Result{"y", 1.0}));
  // An unknown code changes nothing, even when known codes come first.
  try {
    // "x" is valid and comes first, so applying codes one at a time would already have replaced
    // the {y} restriction before "qq" failed.
    id.set_languages(std::vector<std::string>{"x", "qq", "z"});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown language code qq");
  }
  EXPECT_EQ(id.nb_classes(), (std::vector<std::string>{"y"}));
  id.set_languages();
  EXPECT_EQ(id.nb_classes(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(id.classify("aaaa").first, "x");
}

TEST(Identifier, RealModelRestrictionToTwoClasses) {
  // A separate instance is needed because set_languages() changes the identifier.
  auto id = LanguageIdentifier::from_modelstring(model(), true);
  ASSERT_EQ(id.nb_classes().size(), 97u);
  id.set_languages(std::vector<std::string>{"en", "de"});
  EXPECT_EQ(id.nb_classes(), (std::vector<std::string>{"de", "en"}));
  const auto r = id.rank("Das Wetter ist heute sehr schön und warm.");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "de");
  EXPECT_NEAR(r[0].second + r[1].second, 1.0, 1e-12);
  // A restricted identifier has no way to say "neither": French text still gets one of the two
  // classes left, and which one is not fixed here.
  const auto fr = id.classify("Ceci est une phrase écrite en français.").first;
  EXPECT_TRUE(fr == "en" || fr == "de") << fr;
  id.set_languages();
  EXPECT_EQ(id.nb_classes().size(), 97u);
}

TEST(Identifier, EmptyTextGivesLargestPrior) {
  const auto& id = real(true);
  const auto& pc = id.nb_pc();
  // max_element returns the first of equal maxima, which matches the rule that classify() gives
  // ties to the first class.
  const auto best = std::max_element(pc.begin(), pc.end()) - pc.begin();
  const auto [code, p] = id.classify("");
  EXPECT_EQ(code, id.nb_classes()[best]);
  double z = 0;
  // Each term is relative to the largest prior, so the best class adds exactly 1 and its
  // probability is 1 / z.
  for (float v : pc) z += std::exp(double(v) - pc[best]);
  EXPECT_NEAR(p, 1.0 / z, 1e-12);
  // All counts are zero, so the scores are the priors themselves, and widening a float to double
  // is exact.
  EXPECT_EQ(id.nb_classprobs(id.instance2fv("")), std::vector<double>(pc.begin(), pc.end()));
}

TEST(Identifier, CharactersAndBytesGiveIdenticalResults) {
  const auto& id = real(true);
  // The literal is split after \xA4 because a hex escape would otherwise take in the following
  // "f". The surrogate is added as a number since an escape cannot name one; its expected form is
  // the three bytes ED A0 80, although strict UTF-8 does not allow them.
  const std::vector<std::pair<std::u32string, std::string>> cases = {
      {U"Die Katze schläft auf dem Sofa.", "Die Katze schl\xC3\xA4" "ft auf dem Sofa."},
      {U"Привет, как дела?", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBA\xD0\xB0\xD0\xBA "
                             "\xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0?"},
      {U"emoji \U0001F600 ok", "emoji \xF0\x9F\x98\x80 ok"},
      {std::u32string(U"lone ") + char32_t(0xD800) + U" surrogate", "lone \xED\xA0\x80 surrogate"},
  };
  for (const auto& [chars, bytes] : cases) {
    EXPECT_EQ(id.instance2fv(chars), id.instance2fv(bytes));
    EXPECT_EQ(id.classify(chars), id.classify(bytes));
    EXPECT_EQ(id.rank(chars), id.rank(bytes));
  }
}

TEST(Identifier, HostileTextsStayInsideTheTables) {
  const auto& id = real(true);
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  std::string huge;
  // The offset is at most 199, so each slice has its full 50 bytes out of 256, and the text
  // reaches 10,000,000 bytes.
  for (int i = 0; i < 200000; ++i) huge += all_bytes.substr((i * 7) % 200, 50);
  const std::vector<std::string> texts = {
      std::string("\0\0\0abc\0", 7), "\xFF\xFE\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80", all_bytes, huge,
      std::string(1 << 20, '\xE4')};
  for (const auto& t : texts) {
    const auto [code, p] = id.classify(t);
    EXPECT_NE(std::find(id.nb_classes().begin(), id.nb_classes().end(), code), id.nb_classes().end());
    // The two range checks also reject NaN, which fails every ordered comparison.
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
  }
}

TEST(Identifier, AccuracyFloorOnFixedSentences) {
  const auto& id = real(true);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "The children walked to school together every morning before the rain started."},
      {"de", "Gestern habe ich mit meinem Bruder einen langen Spaziergang durch den Wald gemacht."},
      {"fr", "Nous avons passé nos vacances au bord de la mer avec toute la famille."},
      {"es", "Mi abuela siempre prepara una sopa deliciosa cuando hace frío en invierno."},
      {"it", "Ogni domenica andiamo a mangiare dalla nonna che cucina benissimo."},
      {"ru", "Вчера вечером мы долго гуляли по парку и разговаривали о жизни."},
      {"zh", "我们明天早上去公园散步，然后一起吃午饭。"},
      {"ja", "昨日は友達と一緒に映画を見に行きました。"},
      {"ar", "ذهبت إلى السوق صباح اليوم واشتريت الخضار والفواكه."},
      {"pl", "W przyszłym tygodniu wybieramy się całą rodziną w góry na narty."},
      {"tr", "Bu akşam arkadaşlarımla birlikte sinemaya gitmeyi planlıyoruz."},
      {"ko", "오늘은 날씨가 좋아서 친구들과 함께 공원에 갔습니다."},
  };
  // Here the expected code comes first in each pair. EXPECT rather than ASSERT lets one run report
  // every sentence that is misjudged.
  for (const auto& [want, text] : cases) EXPECT_EQ(id.classify(text).first, want) << text;
}

TEST(Identifier, ModuleLevelDefaultUsesRawScoresAndCanBeReplaced) {
  EXPECT_FALSE(NORM_PROBS);
  const auto [code, score] = classify("The weather is lovely today and we are going outside.");
  EXPECT_EQ(code, "en");
  EXPECT_LT(score, 0.0);  // a raw score, not a probability
  EXPECT_EQ(rank("hello").size(), 97u);

  zemo::test::TempDir dir;
  zemo::test::write_file(dir / "tiny.txt", encode_model_text(tiny_record()));
  zemo::test::write_file(dir / "text.txt", "bbb");
  // From here on the free functions use the tiny model. This default is shared by the whole
  // process, so the test has to end by loading the built-in model again.
  load_model(dir / "tiny.txt");
  EXPECT_EQ(classify("bbb"), (Result{"y", -3.0}));
  EXPECT_EQ(cl_path(dir / "text.txt").second, (Result{"y", -3.0}));
  EXPECT_EQ(rank_path(dir / "text.txt").second.front().first, "y");
  // The restriction applies to the default identifier as well: x wins with -9 only because y and z
  // are out.
  set_languages(std::vector<std::string>{"x"});
  EXPECT_EQ(classify("bbb").first, "x");
  EXPECT_THROW(cl_path(dir / "missing.txt"), std::system_error);
  // Loading again replaces the identifier, which also drops the restriction to x; the 97 ranked
  // classes confirm both.
  load_model();
  EXPECT_EQ(rank("hello").size(), 97u);
}

}  // namespace
}  // namespace zemo::langid
