// Model texts: the envelope and the record, valid and hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "langid/identifier.h"
#include "langid/record.h"
#include "tests/langid/tiny_model.h"

namespace zemo::langid {
namespace {

using test::tiny_record;

std::string wrap(const std::string& record) { return encode_base64(bzip2(record)); }

TEST(ModelText, RoundTripAndLineBreaksAnywhere) {
  const std::string text = encode_model_text(tiny_record());
  const auto a = LanguageIdentifier::from_modelstring(text, true);
  EXPECT_EQ(a.nb_classes(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(a.classify("bb").first, "y");
  std::string broken;
  for (std::size_t i = 0; i < text.size(); ++i) {
    broken.push_back(text[i]);
    if (i % 7 == 3) broken += "\r\n";
  }
  const auto b = LanguageIdentifier::from_modelstring(broken, true);
  EXPECT_EQ(b.rank("abba"), a.rank("abba"));
  std::u32string chars(broken.begin(), broken.end());
  EXPECT_EQ(LanguageIdentifier::from_modelstring(chars, true).rank("ab"), a.rank("ab"));
  // Raw float storage (more than 256 distinct weights) reads back the same.
  auto m = tiny_record();
  for (int i = 0; i < 300; ++i) {
    m.nb_ptc.insert(m.nb_ptc.end(), {-1.0f - i * 0.001f, -2.0f - i * 0.001f, -3.0f - i * 0.001f});
  }
  const auto back = read_record(write_record(m));
  EXPECT_EQ(back.nb_ptc, m.nb_ptc);
  EXPECT_EQ(back.tk_nextmove, m.tk_nextmove);
  EXPECT_EQ(back.tk_output, m.tk_output);
}

TEST(ModelText, EmbeddedModelHasTheClassesInOrder) {
  const auto m = decode_model_text(model());
  const std::vector<std::string> want = {
      "af", "am", "an", "ar", "as", "az", "be", "bg", "bn", "br", "bs", "ca", "cs", "cy", "da", "de", "dz",
      "el", "en", "eo", "es", "et", "eu", "fa", "fi", "fo", "fr", "ga", "gl", "gu", "he", "hi", "hr", "ht",
      "hu", "hy", "id", "is", "it", "ja", "jv", "ka", "kk", "km", "kn", "ko", "ku", "ky", "la", "lb", "lo",
      "lt", "lv", "mg", "mk", "ml", "mn", "mr", "ms", "mt", "nb", "ne", "nl", "nn", "no", "oc", "or", "pa",
      "pl", "ps", "pt", "qu", "ro", "ru", "rw", "se", "si", "sk", "sl", "sq", "sr", "sv", "sw", "ta", "te",
      "th", "tl", "tr", "ug", "uk", "ur", "vi", "vo", "wa", "xh", "zh", "zu"};
  EXPECT_EQ(m.nb_classes, want);
  EXPECT_LT(model().size(), 3u << 20);
  for (float v : m.nb_ptc) ASSERT_LT(v, 0.0f);
}

struct Hostile {
  const char* name;
  std::function<std::string()> text;
  const char* message;  // part of the error text
};

std::string record_with(const std::function<void(ModelRecord&)>& change) {
  auto m = tiny_record();
  change(m);
  return wrap(write_record(m));
}

TEST(ModelText, HostileTextsFailAtConstruction) {
  const std::string good = write_record(tiny_record());
  const std::vector<Hostile> cases = {
      {"not base64 at all", [] { return std::string("%%%% ~~~~ !!!!"); }, "bzip2"},
      {"wrong padding", [] { return std::string("QUJD="); }, "padding"},
      {"data after padding", [] { return std::string("QQ==QUJD"); }, "padding"},
      {"one stray character", [] { return std::string("QUJDR"); }, "padding"},
      {"base64 but not bzip2", [] { return encode_base64("hello, world"); }, "bzip2"},
      {"bzip2 stream cut short",
       [&] {
         const auto z = bzip2(good);
         return encode_base64(z.substr(0, z.size() / 2));
       },
       "bzip2"},
      {"bytes after the bzip2 stream", [&] { return encode_base64(bzip2(good) + "x"); }, "follows"},
      {"record cut short", [&] { return wrap(good.substr(0, good.size() - 3)); }, "truncated"},
      {"record without header", [&] { return wrap("ZLIX" + good.substr(4)); }, "header"},
      {"empty record", [] { return wrap(""); }, "truncated"},
      {"bytes after the record", [&] { return wrap(good + "zz"); }, "follow the model record"},
      {"nb_ptc not a multiple of C", [] { return record_with([](ModelRecord& m) { m.nb_ptc.push_back(-1.0f); }); },
       "not a multiple"},
      {"no classes", [] { return record_with([](ModelRecord& m) { m.nb_pc.clear(); m.nb_classes.clear(); }); },
       "no classes"},
      {"codes and priors disagree", [] { return record_with([](ModelRecord& m) { m.nb_classes.pop_back(); }); },
       "classes"},
      {"transition to a missing state",
       [] { return record_with([](ModelRecord& m) { m.tk_nextmove[2 * 256 + 'q'] = 4; }); }, "state 4"},
      {"output for a missing state", [] { return record_with([](ModelRecord& m) { m.tk_output[4] = {0}; }); },
       "state"},
      {"feature index out of range", [] { return record_with([](ModelRecord& m) { m.tk_output[3] = {2}; }); },
       "feature 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    try {
      LanguageIdentifier::from_modelstring(text, true);
      ADD_FAILURE() << "loaded";
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Many rows that mostly repeat each class's common weight: stored sparsely.
ModelRecord sparse_record() {
  auto m = tiny_record();
  m.nb_ptc.clear();
  for (int f = 0; f < 200; ++f) m.nb_ptc.insert(m.nb_ptc.end(), {-5.0f, -6.0f, f % 3 == 0 ? -1.0f : -7.0f});
  m.nb_ptc[0] = -2.0f;
  m.nb_ptc[2] = -7.0f;
  return m;
}

TEST(ModelText, SparseRowsReadBackTheSame) {
  const auto m = sparse_record();
  const std::string rec = write_record(m);
  ASSERT_EQ(rec[12], 3);  // the sparse form was chosen
  const auto back = read_record(rec);
  EXPECT_EQ(back.nb_ptc, m.nb_ptc);
  EXPECT_EQ(back.nb_pc, m.nb_pc);
  EXPECT_EQ(back.tk_nextmove, m.tk_nextmove);
}

TEST(ModelText, SparseRowsOutOfRangeFail) {
  const std::string rec = write_record(sparse_record());
  // Header, length, mode, book size, book (5 values), width, 3 defaults;
  // then the 200 rows' counts (row 0: one exception, at class 0; every third
  // row one more), their 67 class indices, their codes.
  const std::size_t row0 = 4 + 4 + 4 + 1 + 2 + 5 * 4 + 1 + 3;
  const std::size_t idx0 = row0 + 200, code0 = idx0 + 67;
  ASSERT_EQ(rec[row0], 1);
  ASSERT_EQ(rec[idx0], 0);
  std::string bad = rec;
  bad[idx0] = 3;
  EXPECT_THROW(read_record(bad), ModelFormatError);
  bad = rec;
  bad[code0] = 9;
  EXPECT_THROW(read_record(bad), ModelFormatError);
  bad = rec;
  bad[row0 - 4] = 0;  // row width 0
  EXPECT_THROW(read_record(bad), ModelFormatError);
  EXPECT_THROW(read_record(rec.substr(0, row0 + 40)), ModelFormatError);
  EXPECT_THROW(read_record(rec.substr(0, code0 + 10)), ModelFormatError);
}

TEST(ModelText, ConstructorChecksShapesAndIndices) {
  auto m = tiny_record();
  auto make = [](const ModelRecord& r, std::size_t f) {
    return LanguageIdentifier(r.nb_ptc, r.nb_pc, f, r.nb_classes, r.tk_nextmove, r.tk_output);
  };
  EXPECT_THROW(make(m, 3), ModelFormatError);  // F disagrees with nb_ptc
  auto n = m;
  n.tk_nextmove.resize(4 * 256 - 1);
  EXPECT_THROW(make(n, 2), ModelFormatError);
  n = m;
  n.tk_nextmove[5] = 60000;
  EXPECT_THROW(make(n, 2), ModelFormatError);
  n = m;
  n.tk_output[1] = {7};
  EXPECT_THROW(make(n, 2), ModelFormatError);
  EXPECT_NO_THROW(make(m, 2));
}

}  // namespace
}  // namespace zemo::langid

namespace zemo::langid {
namespace {

// The automaton of the features as the trainer builds it: states are the
// features' prefixes numbered breadth first with siblings in byte order,
// features numbered in state order, a state's list its own feature then
// its failure state's list.
ModelRecord trie_record(const std::vector<std::string>& feats) {
  std::vector<std::string> nodes = {""};
  for (std::size_t d = 1; d <= 8; ++d) {
    std::set<std::string> level;
    for (const auto& f : feats)
      if (f.size() >= d) level.insert(f.substr(0, d));
    nodes.insert(nodes.end(), level.begin(), level.end());
  }
  auto id = [&](const std::string& p) {
    const auto it = std::find(nodes.begin(), nodes.end(), p);
    return it == nodes.end() ? -1 : static_cast<int>(it - nodes.begin());
  };
  auto feat = [&](const std::string& p) {
    const auto it = std::find(feats.begin(), feats.end(), p);
    return it == feats.end() ? -1 : static_cast<int>(it - feats.begin());
  };
  ModelRecord m;
  m.nb_classes = {"x", "y"};
  m.nb_pc = {-0.5f, -1.0f};
  for (std::size_t i = 0; i < feats.size(); ++i) m.nb_ptc.insert(m.nb_ptc.end(), {-1.0f - i, -2.0f - 0.5f * i});
  const std::size_t s = nodes.size();
  m.tk_nextmove.assign(s * 256, 0);
  for (std::size_t u = 0; u < s; ++u) {
    const std::string& p = nodes[u];
    int fail = 0;
    for (std::size_t k = 1; k < p.size(); ++k)
      if (id(p.substr(k)) >= 0) {
        fail = id(p.substr(k));
        break;
      }
    for (int b = 0; b < 256; ++b) {
      const int c = id(p + static_cast<char>(b));
      m.tk_nextmove[u * 256 + b] =
          static_cast<std::uint16_t>(c >= 0 ? c : (u ? m.tk_nextmove[std::size_t(fail) * 256 + b] : 0));
    }
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < p.size(); ++k)
      if (feat(p.substr(k)) >= 0) out.push_back(static_cast<std::uint32_t>(feat(p.substr(k))));
    if (u && !out.empty()) m.tk_output[static_cast<std::uint32_t>(u)] = out;
  }
  return m;
}

// In state order: shorter first, then by bytes.
const std::vector<std::string> kTrieFeats = {"a", "b", "\xff", "ab", "ba", "bb", "abc", "bab", "cab", "\xff\x80\x01"};

// Offset of tk_nextmove in a record whose automaton is stored as a trie
// with derived lists (those parts end the record).
std::size_t trie_offset(const std::string& rec, std::size_t states) {
  return rec.size() - (4 + 1 + 2 + 2 * (states - 1) + 1 + (states + 7) / 8);
}

TEST(ModelText, TrieAutomatonReadsBackExactly) {
  const auto m = trie_record(kTrieFeats);
  const std::size_t states = m.tk_nextmove.size() / 256;
  const std::string rec = write_record(m);
  const std::size_t at = trie_offset(rec, states);
  std::uint32_t s;
  std::memcpy(&s, rec.data() + at, 4);
  ASSERT_EQ(s, states);
  ASSERT_EQ(rec[at + 4], 1);  // trie form
  ASSERT_EQ(rec[rec.size() - (states + 7) / 8 - 1], 1);  // derived lists
  const auto back = read_record(rec);
  EXPECT_EQ(back.tk_nextmove, m.tk_nextmove);
  EXPECT_EQ(back.tk_output, m.tk_output);
  EXPECT_EQ(back.nb_ptc, m.nb_ptc);
  // The flat lists the identifier loads hold the same lists.
  FlatOutputs flat;
  const auto direct = read_record(rec, &flat);
  EXPECT_TRUE(direct.tk_output.empty());
  EXPECT_EQ(direct.tk_nextmove, m.tk_nextmove);
  ASSERT_EQ(flat.offsets.size(), flat.states.size() + 1);
  OutputMap lists;
  for (std::size_t i = 0; i < flat.states.size(); ++i)
    lists[flat.states[i]].assign(flat.feats.begin() + flat.offsets[i], flat.feats.begin() + flat.offsets[i + 1]);
  EXPECT_EQ(lists, m.tk_output);
  const auto id = LanguageIdentifier::from_modelstring(encode_model_text(m), false);
  const auto fv = id.instance2fv(std::string_view("xcabab\xff\x80\x01zba"));
  EXPECT_EQ(fv, (std::vector<std::uint32_t>{3, 3, 1, 2, 2, 0, 0, 1, 1, 1}));
  // Lists that are not the derived ones keep the explicit form.
  auto n = m;
  n.tk_output[1].push_back(1);
  const auto rec2 = write_record(n);
  EXPECT_EQ(read_record(rec2).tk_output, n.tk_output);
  EXPECT_EQ(read_record(rec2).tk_nextmove, n.tk_nextmove);
  // A table that is not a trie's keeps the row form.
  n = m;
  n.tk_nextmove[5 * 256 + 'z'] = 1;
  EXPECT_EQ(read_record(write_record(n)).tk_nextmove, n.tk_nextmove);
}

TEST(ModelText, HostileTrieFailsCleanly) {
  const auto m = trie_record(kTrieFeats);
  const std::size_t states = m.tk_nextmove.size() / 256;
  const std::string rec = write_record(m);
  const std::size_t at = trie_offset(rec, states);
  const std::size_t counts = at + 4 + 1 + 2, bytes = counts + states - 1, out = bytes + states - 1;
  auto fails = [](const std::string& r, const char* what) {
    try {
      read_record(r);
      ADD_FAILURE() << "read " << what;
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
    }
  };
  std::string bad = rec;
  bad[counts] = static_cast<char>(bad[counts] + 1);  // one child too many
  fails(bad, "trie has");
  bad = rec;
  bad[at + 5] = 0;  // the start state without children: state 1 has no parent
  bad[counts] = static_cast<char>(bad[counts] + rec[at + 5]);
  fails(bad, "no parent");
  bad = rec;
  std::swap(bad[bytes], bad[bytes + 1]);  // the start state's children out of byte order
  fails(bad, "byte order");
  bad = rec;
  bad[at + 4] = 7;
  fails(bad, "form 7");
  bad = rec;
  bad[out] = 9;
  fails(bad, "form 9");
  bad = rec;
  bad[out + 1] = static_cast<char>(bad[out + 1] | 1);  // the start state completing a feature
  fails(bad, "start state");
  bad = rec;
  for (std::size_t i = out + 1; i < bad.size(); ++i) bad[i] = static_cast<char>(0xFF);
  fails(bad, "feature");  // more features than nb_ptc has
  fails(rec.substr(0, bytes + 2), "truncated");
  // Derived lists need the trie's failure links.
  auto rows = m;
  rows.tk_nextmove[5 * 256 + 'z'] = 1;
  std::string r2 = write_record(rows);
  const std::size_t bits = (states + 7) / 8;
  r2.resize(r2.size() - 4);  // drop the explicit lists' count (no lists follow it)
  r2.back() = 1;             // and claim the derived form
  r2 += rec.substr(rec.size() - bits);
  EXPECT_THROW(read_record(r2), ModelFormatError);

  // Any damage to the automaton's bytes either fails or gives tables that
  // stay in range.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int trial = 0; trial < 3000; ++trial) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string r = rec;
    const std::size_t pos = at + 5 + x % (rec.size() - at - 5);
    r[pos] = static_cast<char>(x >> 32);
    try {
      const auto got = read_record(r);
      for (auto v : got.tk_nextmove) ASSERT_LT(v, states);
      for (const auto& [st, fs] : got.tk_output) {
        ASSERT_LT(st, states);
        for (auto f : fs) ASSERT_LT(f, kTrieFeats.size());
      }
    } catch (const ModelFormatError&) {
    }
  }
}

}  // namespace
}  // namespace zemo::langid
