// Model texts: the envelope and the record, valid and hostile.
#include <gtest/gtest.h>

#include <functional>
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
  ASSERT_EQ(rec[12], 2);  // the sparse form was chosen
  const auto back = read_record(rec);
  EXPECT_EQ(back.nb_ptc, m.nb_ptc);
  EXPECT_EQ(back.nb_pc, m.nb_pc);
  EXPECT_EQ(back.tk_nextmove, m.tk_nextmove);
}

TEST(ModelText, SparseRowsOutOfRangeFail) {
  const std::string rec = write_record(sparse_record());
  // Header, length, mode, book size, book (5 values), width, 3 defaults;
  // then row 0: one exception, at class 0.
  const std::size_t row0 = 4 + 4 + 4 + 1 + 2 + 5 * 4 + 1 + 3;
  ASSERT_EQ(rec[row0], 1);
  ASSERT_EQ(rec[row0 + 1], 0);
  std::string bad = rec;
  bad[row0 + 1] = 3;
  EXPECT_THROW(read_record(bad), ModelFormatError);
  bad = rec;
  bad[row0 + 2] = 9;
  EXPECT_THROW(read_record(bad), ModelFormatError);
  bad = rec;
  bad[row0 - 4] = 0;  // row width 0
  EXPECT_THROW(read_record(bad), ModelFormatError);
  EXPECT_THROW(read_record(rec.substr(0, row0 + 40)), ModelFormatError);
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
