// Broken, hostile or unsupported model directories are refused with a clear
// error; nothing reads past the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "nmt/mapped_file.h"
#include "nmt/model_file.h"
#include "nmt/translator.h"
#include "nmt/vocabulary.h"
#include "tests/support/support.h"
#include "tools/nmt/model_writer.h"

namespace zemo::nmt {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// Turns a load into a string the tests can match: the message of the std::runtime_error thrown by
// the Translator constructor, or "" when the model loads. Other exception types are not caught
// here, so they end the calling test as a failure instead of passing for a refusal.
std::string load_error(const stdfs::path& dir, const std::string& ct = "int8", const std::string& device = "cpu") {
  try {
    TranslatorOptions o;
    o.compute_type = ct;
    o.device = device;
    o.intra_threads = 1;
    Translator t(dir.string(), o);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Truncation matters because the tests rewrite the same path with shorter contents; binary mode
// keeps 0x0a bytes from being translated on Windows.
void write_bytes(const stdfs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Writes a valid tiny model into a temporary directory for each test and keeps it in three forms:
// model_ for the token lists, bin_ for edits by variable name, and bytes_ for edits by offset.
// Tests damage copies of bin_ or bytes_, and GoogleTest builds a new fixture per test, so no
// damage carries over.
class BadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    writer::TinyOptions o;
    // The shapes expected in the tests below follow from these sizes: 3 * 8 = 24 rows for the
    // joint query, key and value weight, 16 for the first ffn bias, and 12 embedding rows.
    o.d_model = 8;
    o.ffn = 16;
    o.encoder_layers = o.decoder_layers = 1;
    o.source_vocab = o.target_vocab = 12;
    model_ = writer::make_tiny_model(o);
    writer::write_tiny_model(dir_.path(), model_);
    bin_ = writer::tiny_model_bin(model_);
    bytes_ = writer::serialize(bin_);
  }
  // Replaces model.bin alone; the configuration and vocabulary stay as SetUp wrote them.
  void write_bin(const writer::ModelBin& b) { writer::write_model_bin(dir_ / "model.bin", b); }
  writer::TinyModel model_;
  writer::ModelBin bin_;
  std::vector<std::uint8_t> bytes_;
  test::TempDir dir_;
};

// The baseline for the other tests: if the intact model failed to load, a check for just a
// non-empty error would pass for the wrong reason.
TEST_F(BadModel, TheUntouchedModelLoads) { EXPECT_EQ(load_error(dir_.path()), ""); }

TEST_F(BadModel, EveryTruncationIsRefused) {
  // Every cut inside the header and the first variables, then a stride through the rest.
  std::vector<std::size_t> cuts;
  // Starts at 0, so the empty file is covered too.
  for (std::size_t n = 0; n < std::min<std::size_t>(bytes_.size(), 600); ++n) cuts.push_back(n);
  // The odd stride moves the cuts through all alignments: 600, 697, 794 and 891 leave remainders
  // 0, 1, 2 and 3 when divided by 4. The bound leaves out the cut that lacks just one byte, which
  // is added separately below.
  for (std::size_t n = 600; n + 1 < bytes_.size(); n += 97) cuts.push_back(n);
  cuts.push_back(bytes_.size() - 1);
  for (std::size_t n : cuts) {
    write_bytes(dir_ / "model.bin", std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + n));
    const std::string err = load_error(dir_.path());
    // Only a non-empty error is required here, since a cut can fall in any field; the wording is
    // checked once, after the loop, with a cut inside the last three bytes.
    EXPECT_NE(err, "") << "cut at " << n;
  }
  write_bytes(dir_ / "model.bin", std::vector<std::uint8_t>(bytes_.begin(), bytes_.end() - 3));
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("truncated"));
}

TEST_F(BadModel, HeaderAndLayoutFaults) {
  // An entry with an empty message accepts any wording, because HasSubstr("") matches every
  // string; the separate check for a non-empty error still applies to it.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
    const char* message;
  };
  // Copies the bytes with memcpy because offsets such as 22 and 26 are not multiples of 4. The
  // caller must leave four bytes available at off.
  auto u32_at = [](std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) { std::memcpy(&b[off], &v, 4); };
  // Offsets: version (0), spec name length (4), "TransformerSpec\0" (6..21), revision (22), count (26),
  // first name length (30), first name.
  const std::string first_name = bin_.variables.begin()->first;
  // Skips the two-byte name length at 30, the name and its final NUL. From the rank byte come 4
  // bytes per dimension, one type byte and a four-byte payload size, so for rank 2 the type is at
  // rank_at + 9 and the payload size at rank_at + 10. This relies on the first key of the map
  // being the first variable in the file.
  const std::size_t rank_at = 32 + first_name.size() + 1;
  // The spec name length is the two bytes at 4 and 5, so writing 0xff to both claims 65535 bytes.
  const Case cases[] = {
      {"version 0", [&](auto& b) { u32_at(b, 0, 0); }, "unsupported binary version 0"},
      {"version 7", [&](auto& b) { u32_at(b, 0, 7); }, "unsupported binary version 7"},
      {"random magic", [&](auto& b) { u32_at(b, 0, 0x4d5a9000); }, "unsupported binary version"},
      {"empty spec name", [&](auto& b) { b[4] = 0; b[5] = 0; }, "invalid string length 0"},
      {"spec name past the end", [&](auto& b) { b[4] = 0xff; b[5] = 0xff; }, "truncated"},
      {"revision 8", [&](auto& b) { u32_at(b, 22, 8); }, "spec revision 8"},
      {"huge variable count", [&](auto& b) { u32_at(b, 26, 0xffffffffu); }, "variable count"},
      {"type code 9", [&](auto& b) { b[rank_at + 1 + 4 * b[rank_at]] = 9; }, "unknown type code 9"},
      {"payload size", [&](auto& b) { u32_at(b, rank_at + 2 + 4 * b[rank_at], 3); }, "invalid payload size"},
      {"overflowing shape",
       [&](auto& b) {
         b[rank_at] = 2;  // claims two dims of 4e9 each (reads into following bytes)
         // The two dimensions multiply to 2^64 - 2^37 + 256. That exceeds a signed 64-bit integer,
         // and multiplying it by an element size of 4 wraps an unsigned one as well.
         u32_at(b, rank_at + 1, 0xfffffff0u);
         u32_at(b, rank_at + 5, 0xfffffff0u);
       },
       ""},
      {"other model family",
       [&](auto& b) {
         // The name has 11 letters, so its stored length is 12 with the NUL. The added zeros make
         // the literal long enough for the 15 bytes copied.
         const char* w = "WhisperSpec\0\0\0\0";
         std::memcpy(&b[6], w, 15);
         b[4] = 12;
         b[5] = 0;
         // The tail from the revision on must be saved before the resize drops it. Put back at
         // offset 18 instead of 22, it follows the shorter name directly, so the layout still
         // parses and only the model family is wrong.
         std::vector<std::uint8_t> rest(b.begin() + 22, b.end());
         b.resize(6 + 12);
         b.insert(b.end(), rest.begin(), rest.end());
       },
       "unsupported model type \"WhisperSpec\""},
  };
  for (const auto& c : cases) {
    // Each case starts from the intact bytes, so faults do not add up.
    auto b = bytes_;
    c.corrupt(b);
    write_bytes(dir_ / "model.bin", b);
    const std::string err = load_error(dir_.path());
    // Needed beside the substring check, which an empty error would pass when the expected message
    // is empty too.
    EXPECT_NE(err, "") << c.what;
    EXPECT_THAT(err, HasSubstr(c.message)) << c.what;
  }
}

// Edits variables by name and serializes the result again, so that the layout stays readable and
// the refusal has to come from the checks on types, shapes and options.
TEST_F(BadModel, ContentFaults) {
  struct Case {
    const char* what;
    std::function<void(writer::ModelBin&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"qkv rows disagree", [](auto& b) {
         auto& t = b.variables["encoder/layer_0/self_attention/linear_0/weight"];
         t.shape = {20, 8};
         // Resized to 640 bytes to agree with the new shape at four bytes per value; otherwise the
         // payload size would be a second fault and could be reported first.
         t.bytes.resize(20 * 8 * 4);
       }, "encoder/layer_0/self_attention/linear_0/weight has shape [20, 8], expected [24, 8]"},
      {"heads do not divide d", [](auto& b) { b.variables["decoder/num_heads"] = writer::Tensor::scalar_i16(3); },
       "3 heads do not divide the model dimension 8"},
      {"missing layer variable", [](auto& b) { b.variables.erase("decoder/layer_0/attention/linear_2/weight"); },
       "lacks the variable decoder/layer_0/attention/linear_2/weight"},
      {"bias of the wrong length", [](auto& b) {
         b.variables["decoder/layer_0/ffn/linear_0/bias"] = writer::Tensor::f32({15}, std::vector<float>(15, 0));
       }, "decoder/layer_0/ffn/linear_0/bias has shape [15], expected [16]"},
      {"unsupported option variable", [](auto& b) {
         b.variables["encoder/layer_0/self_attention/relative_attention_bias"] =
             writer::Tensor::f32({32, 2}, std::vector<float>(64, 0));
       }, "variables this runtime does not use (encoder/layer_0/self_attention/relative_attention_bias)"},
      {"relative keys without values", [](auto& b) {
         // Five rows are 2 * 2 + 1 and the width 4 is that of one head, so the table itself is
         // well shaped and only its partner is absent.
         b.variables["encoder/layer_0/self_attention/relative_position_keys"] =
             writer::Tensor::f32({5, 4}, std::vector<float>(20, 0));
       }, "encoder/layer_0/self_attention has relative_position_keys without relative_position_values"},
      {"relative table with an even row count", [](auto& b) {
         // Both tables are set, so the check for a missing partner cannot hide the row check. No
         // max_distance gives 2 * max_distance + 1 = 4.
         for (const char* n : {"relative_position_keys", "relative_position_values"})
           b.variables[std::string("decoder/layer_0/self_attention/") + n] =
               writer::Tensor::f32({4, 4}, std::vector<float>(16, 0));
       }, "relative_position_keys has shape [4, 4], expected [2 * max_distance + 1, 4]"},
      {"relative table of the wrong width", [](auto& b) {
         // Three rows fit a max_distance of 1; only the width is wrong, being the full model
         // dimension 8 instead of one head's 4.
         for (const char* n : {"relative_position_keys", "relative_position_values"})
           b.variables[std::string("decoder/layer_0/self_attention/") + n] =
               writer::Tensor::f32({3, 8}, std::vector<float>(24, 0));
       }, "expected [2 * max_distance + 1, 4]"},
      {"alibi on", [](auto& b) { b.variables["decoder/alibi"] = writer::Tensor::scalar_i8(1); },
       "unsupported model option decoder/alibi"},
      {"unknown activation", [](auto& b) { b.variables["encoder/activation"] = writer::Tensor::scalar_i8(9); },
       "unsupported activation code 9"},
      {"norm as int8", [](auto& b) {
         // The length 8 is right for this model, which leaves the type as the only fault.
         b.variables["encoder/layer_norm/gamma"] = writer::Tensor::i8({8}, std::vector<std::int8_t>(8, 1));
       }, "expected a float type"},
      {"int8 weight without scales", [](auto& b) {
         // The shape, 8 by 16, is the one this layer needs, so what remains to be reported is the
         // absent weight_scale.
         b.variables["decoder/layer_0/ffn/linear_1/weight"] =
             writer::Tensor::i8({8, 16}, std::vector<std::int8_t>(128, 1));
       }, "decoder/layer_0/ffn/linear_1/weight_scale"},
  };
  for (const auto& c : cases) {
    auto b = bin_;
    c.change(b);
    write_bin(b);
    EXPECT_THAT(load_error(dir_.path()), HasSubstr(c.message)) << c.what;
  }
}

// The steps share one directory and run in order: each file is put back before the next one is
// damaged, so each message belongs to a single fault. model.bin is removed last and is not
// restored.
TEST_F(BadModel, DirectoryFaults) {
  // Vocabulary shorter than the output layer (the unknown token is present, so nothing is appended).
  auto tokens = model_.target_tokens;
  tokens.pop_back();
  writer::write_vocabulary(dir_ / "shared_vocabulary.json", tokens);
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("vocabulary has 11 tokens but the encoder embeddings have 12 rows"));
  writer::write_vocabulary(dir_ / "shared_vocabulary.json", model_.target_tokens);
  // Shows that the restored vocabulary loads, so the errors after this point come from the later
  // changes.
  EXPECT_EQ(load_error(dir_.path()), "");

  test::write_file(dir_ / "shared_vocabulary.json", "{\"not\": \"a list\"}");
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("not a JSON array"));
  stdfs::remove(dir_ / "shared_vocabulary.json");
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("no shared_vocabulary or target_vocabulary"));
  writer::write_vocabulary(dir_ / "shared_vocabulary.json", model_.target_tokens);

  const std::string config = test::read_file(dir_ / "config.json");
  // Valid JSON with just one of the three tokens left out, unlike the next step, which fails in
  // the parser.
  test::write_file(dir_ / "config.json", "{\"bos_token\": \"<s>\", \"eos_token\": \"</s>\"}");
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("\"unk_token\" must be a string"));
  test::write_file(dir_ / "config.json", "{not json");
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("not valid JSON"));
  stdfs::remove(dir_ / "config.json");
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("no config.json"));
  test::write_file(dir_ / "config.json", config);

  EXPECT_THAT(load_error(dir_.path(), "int4"), HasSubstr("unsupported compute type \"int4\""));
  EXPECT_THAT(load_error(dir_.path(), "int8", "cuda"), HasSubstr("unsupported device \"cuda\""));
  stdfs::remove(dir_ / "model.bin");
  EXPECT_THAT(load_error(dir_.path()), HasSubstr("no model.bin"));
}

TEST(Vocabulary, TextAndJsonForms) {
  test::TempDir d;
  struct Case {
    const char* file;
    std::string content;
    std::vector<std::string> tokens;  // after loading with unk "<unk>"
  };
  const Case cases[] = {
      {"a.txt", "<unk>\na\nb\n", {"<unk>", "a", "b"}},
      {"b.txt", "a\r\nb\r\n", {"a", "b", "<unk>"}},            // CRLF everywhere: stripped; unk appended
      {"c.txt", "a\r\nb\n", {"a\r", "b", "<unk>"}},            // not every line: kept
      {"d.txt", "a\n\nb", {"a", "", "b", "<unk>"}},            // empty line is a token, no final newline
      {"e.json", "[\"<unk>\", \"x\\u00e9\", \"x\\u00e9\"]", {"<unk>", "xé", "xé"}},
  };
  for (const auto& c : cases) {
    test::write_file(d / c.file, c.content);
    const Vocabulary v = Vocabulary::load((d / c.file).string(), "<unk>");
    // Stops the test on a size mismatch, because the loop below indexes c.tokens with the
    // vocabulary's ids.
    ASSERT_EQ(v.size(), static_cast<int>(c.tokens.size())) << c.file;
    for (int i = 0; i < v.size(); ++i) EXPECT_EQ(v.token(i), c.tokens[i]) << c.file;
  }
  // The repeated token keeps both ids, 1 and 2, for lookups by id, while the lookup by text gives
  // 1. With three tokens, id 3 is the first one out of range.
  const Vocabulary dup = Vocabulary::load((d / "e.json").string(), "<unk>");
  EXPECT_EQ(dup.id("xé"), 1) << "the first occurrence wins";
  EXPECT_EQ(dup.id("missing"), dup.unk_id());
  EXPECT_THROW(dup.token(3), std::runtime_error);
}

// Every JSON vocabulary gives the tokens the full JSON parser gives, or an error where it fails.
TEST(Vocabulary, JsonAgreesWithTheFullParser) {
  test::TempDir d;
  // Doubled backslashes reach the file as JSON escapes, while \xNN puts raw bytes there. The
  // refused inputs include lone surrogates, an overlong form (C0 AF), an encoded surrogate (ED A0
  // 80), a code point above U+10FFFF (F4 90 80 80), a cut-off sequence and a raw tab.
  const std::string inputs[] = {
      "[]", " [ ] ", "\xEF\xBB\xBF[\"a\"]", "[\"a\",\"b\"]\n", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
      "[\"\\u2581ba\", \"\\uD83D\\uDE00\", \"\\u0000\", \"\\u00E9\\u07FF\\uFFFF\"]",
      "[\"\xE2\x96\x81x\", \"\xF0\x9F\x98\x80\", \"\xC3\xA9\"]",
      // Malformed or not an array of strings: both fail.
      "[\"\\uD83D\"]", "[\"\\uDE00\"]", "[\"\\uD83Dx\"]", "[\"\\u12\"]", "[\"\\x\"]", "[\"\xC0\xAF\"]",
      "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xE2\x96\"]", "[\"a\tb\"]", "[\"a\"", "[\"a\",]",
      "[\"a\" \"b\"]", "[\"a\"] x", "[1]", "{\"a\": 1}", "", "[\"a\",\n\"b\"]\n\n",
  };
  int i = 0;
  for (const std::string& text : inputs) {
    const stdfs::path file = d / ("v" + std::to_string(i++) + ".json");
    test::write_file(file, text);
    std::vector<std::string> want;
    bool want_ok = true;
    try {
      const nlohmann::json j = nlohmann::json::parse(text);
      want_ok = j.is_array();
      if (want_ok)
        for (const auto& t : j) {
          // A non-string entry only clears the flag; the partly filled list is then not compared.
          if (!t.is_string()) want_ok = false;
          else want.push_back(t.get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
      want_ok = false;
    }
    // None of the accepted inputs contains "<unk>", so the loader has to append it: "[]" gives a
    // vocabulary of size 1.
    want.push_back("<unk>");
    if (!want_ok) {
      EXPECT_THROW(Vocabulary::load(file.string(), "<unk>"), std::runtime_error) << text;
      continue;
    }
    const Vocabulary v = Vocabulary::load(file.string(), "<unk>");
    ASSERT_EQ(v.size(), static_cast<int>(want.size())) << text;
    for (int k = 0; k < v.size(); ++k) EXPECT_EQ(v.token(k), want[static_cast<std::size_t>(k)]) << text;
  }
}

}  // namespace
}  // namespace zemo::nmt
