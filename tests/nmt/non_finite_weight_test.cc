// Found by fuzzing: a float weight holding NaN or infinity reached the int8
// conversion at load (an undefined float-to-int conversion). It is refused
// with a clear error instead. A row of subnormal weights overflowed the
// row's scale to infinity the same way; it quantises to zeros.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "nmt/translator.h"
#include "tests/support/support.h"
#include "tools/nmt/model_writer.h"

namespace zemo::nmt {
namespace {

// Writes the tiny model with values of one float weight, from index `first`,
// replaced by `values` and returns the int8 load error ("" when it loads
// and translates).
std::string int8_load_error(const std::vector<float>& values, int first = 3) {
  writer::TinyOptions o;
  o.d_model = 8;
  o.ffn = 16;
  o.encoder_layers = o.decoder_layers = 1;
  o.source_vocab = o.target_vocab = 12;
  auto model = writer::make_tiny_model(o);
  test::TempDir dir;
  writer::write_tiny_model(dir.path(), model);
  auto bin = writer::tiny_model_bin(model);
  auto& w = bin.variables.at("encoder/layer_0/ffn/linear_0/weight");
  EXPECT_EQ(w.dtype, DType::f32);
  std::memcpy(w.bytes.data() + 4 * first, values.data(), 4 * values.size());
  writer::write_model_bin(dir / "model.bin", bin);
  try {
    TranslatorOptions t;
    t.compute_type = "int8";
    t.intra_threads = 1;
    Translator translator(dir.path().string(), t);
    TranslationOptions o;
    o.max_decoding_length = 4;
    auto r = translator.translate_batch({{"a", "b"}}, o);
    return r.size() == 1 ? "" : "no result";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(NonFiniteWeight, NanIsRefusedForInt8) {
  EXPECT_THAT(int8_load_error({std::numeric_limits<float>::quiet_NaN()}),
              ::testing::HasSubstr("encoder/layer_0/ffn/linear_0/weight holds a value that is not a finite number"));
}

TEST(NonFiniteWeight, InfinityIsRefusedForInt8) {
  EXPECT_THAT(int8_load_error({-std::numeric_limits<float>::infinity()}),
              ::testing::HasSubstr("not a finite number"));
}

TEST(NonFiniteWeight, LargeFiniteWeightStillLoads) {
  EXPECT_EQ(int8_load_error({3.0e38f}), "");
}

TEST(NonFiniteWeight, SubnormalRowQuantisesToZeros) {
  // Row 0 of the [16, 8] weight: 127 / amax overflows, and 0 * inf was NaN.
  EXPECT_EQ(int8_load_error({1e-40f, 0, 0, 0, 0, 0, 0, 0}, 0), "");
  EXPECT_EQ(int8_load_error({0, -1e-44f, 0, 0, 0, 0, 0, 0}, 0), "");
}

}  // namespace
}  // namespace zemo::nmt
