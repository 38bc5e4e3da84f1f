// Writer-made tiny models of every variant against a plain double-precision
// implementation, and properties of the search (batching, prefixes, limits).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "nmt/translator.h"
#include "tests/nmt/naive.h"
#include "tests/support/support.h"
#include "tools/nmt/model_writer.h"

namespace zemo::nmt {
namespace {

using writer::Positions;
using writer::TinyOptions;
using writer::WeightType;

// The generator starts from a constant, so a vocabulary gives the same ten sentences on each call:
// entries 0 to 8 hold one to nine tokens, and entry 9 holds an unknown word followed by a known
// one. Tests below rely on this layout when they index sources or prefixes directly.
std::vector<std::vector<std::string>> sources_for(const writer::TinyModel& m) {
  std::vector<std::vector<std::string>> out;
  std::uint64_t s = 12345;
  const int n = static_cast<int>(m.source_tokens.size());
  for (int len = 1; len <= 9; ++len) {
    std::vector<std::string> sent;
    for (int i = 0; i < len; ++i) {
      // A 64-bit linear congruential step; the unsigned multiplication wraps by definition, so the
      // sequence is the same on every platform.
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // The shift keeps the upper 31 bits, since the low bits of such a generator repeat with
      // short periods. The draw covers indices 4 to n - 1, so the first four entries are never
      // picked; the vocabulary must hold more than four tokens or the modulus would be zero.
      sent.push_back(m.source_tokens[4 + static_cast<int>((s >> 33) % static_cast<std::uint64_t>(n - 4))]);
    }
    out.push_back(sent);
  }
  out.push_back({"never-seen", m.source_tokens[5]});  // unknown token → <unk>
  return out;
}

// A plain function pointer suffices because the lambdas in the table capture nothing. Each one
// changes only the options it is about and leaves the rest at their TinyOptions defaults, so a
// change of default shifts what the other rows cover.
struct Variant {
  const char* name;
  void (*apply)(TinyOptions&);
};

// The names become test names, so a new row needs a unique one made of letters, digits and
// underscores. Rows with binary version 1 or 2 all use eight heads, as does the test that runs
// every version.
const Variant kVariants[] = {
    {"prenorm_relu_shared_v6", [](TinyOptions&) {}},
    {"postnorm_gelu_learned_separate", [](TinyOptions& o) {
       o.pre_norm = false;
       o.activation = 3;
       o.positions = Positions::learned;
       o.shared_vocab = o.shared_embeddings = o.tied_projection = false;
       // Unequal sizes, 36 against 44, make a mix-up of the two vocabularies visible in array
       // shapes or token ids, which equal sizes would hide.
       o.source_vocab = 36;
       o.target_vocab = 44;
     }},
    {"geluTanh_nobias_storedsin", [](TinyOptions& o) {
       o.activation = 1;
       o.biases = false;
       o.positions = Positions::stored_sinusoid;
     }},
    {"swish_noscale_eps", [](TinyOptions& o) {
       o.activation = 2;
       o.scale_embeddings = false;
       o.layer_norm_epsilon = 1e-6f;
     }},
    {"sigmoidgelu_sepemb_untied_noprojbias", [](TinyOptions& o) {
       o.activation = 4;
       o.shared_embeddings = false;
       o.tied_projection = false;
       o.projection_bias = false;
     }},
    {"tanh_txtvocab_separate_3x1", [](TinyOptions& o) {
       o.activation = 5;
       o.json_vocabulary = false;
       o.shared_vocab = o.shared_embeddings = false;
       // Different depths on the two sides expose a layer count read from the wrong half of the
       // model.
       o.encoder_layers = 3;
       o.decoder_layers = 1;
     }},
    {"sigmoid_4heads", [](TinyOptions& o) {
       o.activation = 6;
       o.heads = 4;
     }},
    {"f16_v6", [](TinyOptions& o) { o.weight_type = WeightType::f16; }},
    {"f16_v4_postnorm", [](TinyOptions& o) {
       o.weight_type = WeightType::f16;
       o.binary_version = 4;
       o.pre_norm = false;
     }},
    {"i16_v6", [](TinyOptions& o) { o.weight_type = WeightType::i16; }},
    {"i16_v3", [](TinyOptions& o) {
       o.weight_type = WeightType::i16;
       o.binary_version = 3;
     }},
    {"i16_v1_fixed_scale", [](TinyOptions& o) {
       o.weight_type = WeightType::i16;
       o.binary_version = 1;
       o.heads = 8;
     }},
    {"i8_v6", [](TinyOptions& o) { o.weight_type = WeightType::i8; }},
    {"i8_v2", [](TinyOptions& o) {
       o.weight_type = WeightType::i8;
       o.binary_version = 2;
       o.heads = 8;
     }},
    {"f32_v1", [](TinyOptions& o) {
       o.binary_version = 1;
       o.heads = 8;
     }},
    {"f32_v2", [](TinyOptions& o) {
       o.binary_version = 2;
       o.heads = 8;
     }},
    {"f32_v3_noscale", [](TinyOptions& o) {
       o.binary_version = 3;
       o.scale_embeddings = false;
     }},
    {"f32_v4_learned", [](TinyOptions& o) {
       o.binary_version = 4;
       o.positions = Positions::learned;
     }},
    {"f32_v5_postnorm_gelu", [](TinyOptions& o) {
       o.binary_version = 5;
       o.pre_norm = false;
       o.activation = 3;
     }},
    {"relpos4_noscale", [](TinyOptions& o) {
       o.relative_positions = 4;
       o.scale_embeddings = false;
     }},
    {"relpos1_i8_4heads_separate_values", [](TinyOptions& o) {
       o.relative_positions = 1;
       // The values get their own table here instead of sharing one through an alias, so a lookup
       // in the wrong table can change the result.
       o.relative_values_alias = false;
       o.weight_type = WeightType::i8;
       o.heads = 4;
     }},
    {"relpos2_postnorm_f16_v4", [](TinyOptions& o) {
       o.relative_positions = 2;
       o.pre_norm = false;
       o.weight_type = WeightType::f16;
       o.binary_version = 4;
     }},
};

class VariantTest : public ::testing::TestWithParam<Variant> {};

// Returning the temporary directly constructs it in the caller's variable, so Translator needs no
// copy or move for this. One intra-op thread keeps thread scheduling out of the comparisons.
Translator load(const std::string& dir, const std::string& ct) {
  TranslatorOptions o;
  o.compute_type = ct;
  o.intra_threads = 1;
  return Translator(dir, o);
}

// Each source is translated by the runtime and by naive::greedy, which works from the in-memory
// model, while the runtime reads the written files. An error in either the file layout or the
// arithmetic therefore shows up as a difference.
TEST_P(VariantTest, Float32MatchesThePlainImplementation) {
  TinyOptions o;
  GetParam().apply(o);
  const auto model = writer::make_tiny_model(o);
  test::TempDir dir;
  writer::write_tiny_model(dir.path(), model);
  Translator t = load(dir.path().string(), "float32");
  TranslationOptions to;
  // A beam of one makes the runtime's search greedy, the only search the plain implementation
  // offers.
  to.beam_size = 1;
  to.max_decoding_length = 12;
  const auto sources = sources_for(model);
  int distinct_first = 0;
  std::string previous;
  for (const auto& src : sources) {
    const auto expected = naive::greedy(model, src, to.max_decoding_length);
    const auto got = t.translate_batch({src}, to);
    // Stops the test before got[0] is read from an empty result.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tokens, expected.tokens) << "source of " << src.size() << " tokens";
    // The runtime computes in float and the yardstick in double, so the scores can agree only
    // within a tolerance, while the tokens must match exactly.
    EXPECT_NEAR(got[0].score, expected.score, 2e-4);
    std::string joined;
    for (const auto& x : expected.tokens) joined += x + " ";
    // Counts changes between neighbouring outputs, not distinct outputs overall: A, A, B, A gives
    // 3. The first output counts too unless it is empty, because previous starts as an empty
    // string.
    if (joined != previous) ++distinct_first;
    previous = joined;
  }
  // The comparison means little if the model says the same thing to everything.
  EXPECT_GE(distinct_first, 3);
}

INSTANTIATE_TEST_SUITE_P(Writer, VariantTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs one call per sentence to give the unbatched reference for the batching tests. When prefix
// is given it must have an entry for each source; an empty entry leaves that sentence
// unconstrained.
std::vector<TranslationResult> translate_each(Translator& t, const std::vector<std::vector<std::string>>& src,
                                              const TranslationOptions& o,
                                              const std::vector<std::vector<std::string>>* prefix = nullptr) {
  std::vector<TranslationResult> out;
  for (std::size_t i = 0; i < src.size(); ++i) {
    // Holds only this sentence's prefix, since the prefix list has to line up with a batch of one.
    std::vector<std::vector<std::string>> p;
    if (prefix) p.push_back((*prefix)[i]);
    out.push_back(t.translate_batch({src[i]}, o, prefix ? &p : nullptr)[0]);
  }
  return out;
}

// Int8 arithmetic is exact per row, so a sentence's result cannot depend on
// its batch: this catches cache, reorder and row-indexing mistakes.
TEST(WriterModels, BatchedBeamSearchEqualsOneSentencePerCall) {
  TinyOptions o;
  o.eos_bias = 4.0f;  // mixed lengths: sentences finish at different steps
  const auto model = writer::make_tiny_model(o);
  test::TempDir dir;
  writer::write_tiny_model(dir.path(), model);
  for (const char* ct : {"int8", "float32"}) {
    Translator t = load(dir.path().string(), ct);
    TranslationOptions to;
    to.beam_size = 4;
    to.max_decoding_length = 20;
    to.num_hypotheses = 2;
    const auto sources = sources_for(model);
    // Sentences without an assignment keep an empty prefix, so the batch mixes prefix lengths 0, 1
    // and 2 and its rows leave the forced part at different steps.
    std::vector<std::vector<std::string>> prefix(sources.size());
    prefix[2] = {model.target_tokens[7]};
    prefix[5] = {model.target_tokens[9], model.target_tokens[4]};
    const auto single = translate_each(t, sources, to, &prefix);
    const auto batched = t.translate_batch(sources, to, &prefix);
    ASSERT_EQ(batched.size(), sources.size());
    std::set<std::size_t> lengths;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // Collects the distinct output lengths. If all sentences stopped at the same step, the batch
      // would never have to go on with some rows finished, and the equality above would prove
      // little.
      lengths.insert(single[i].tokens.size());
      ASSERT_EQ(batched[i].hypotheses.size(), 2u);
      for (int h = 0; h < 2; ++h) {
        EXPECT_EQ(batched[i].hypotheses[h].tokens, single[i].hypotheses[h].tokens) << ct << " sentence " << i;
        // Int8 scores must be equal to the last bit. Float sums may be grouped differently when
        // the batch shape changes, so float32 gets a small margin, though its tokens must still
        // match.
        if (std::string(ct) == "int8") {
          EXPECT_EQ(batched[i].hypotheses[h].score, single[i].hypotheses[h].score);
        } else {
          EXPECT_NEAR(batched[i].hypotheses[h].score, single[i].hypotheses[h].score, 1e-5);
        }
      }
      // Hypotheses come best first.
      EXPECT_GE(batched[i].hypotheses[0].score, batched[i].hypotheses[1].score);
    }
    EXPECT_GE(lengths.size(), 3u) << "want sentences that end at different steps";
    // A forced prefix is part of the returned tokens, so the output must open with it.
    EXPECT_EQ(std::vector<std::string>(batched[2].tokens.begin(), batched[2].tokens.begin() + 1), prefix[2]);
    EXPECT_EQ(std::vector<std::string>(batched[5].tokens.begin(), batched[5].tokens.begin() + 2), prefix[5]);
  }
}

// Loading a float model for int8 quantises its weights exactly as an int8
// file stores them, so both give bit-identical results.
TEST(WriterModels, Int8ComputeOnFloatWeightsEqualsStoredInt8) {
  TinyOptions o;
  o.weight_type = WeightType::i8;
  const auto q = writer::make_tiny_model(o);
  auto f = q;  // the same (dequantised) values stored as float32
  // Only the storage type differs between the two models. Both files then describe the same
  // values, and the int8 load of f has to arrive at the integers that q stores.
  f.options.weight_type = WeightType::f32;
  test::TempDir df, dq;
  writer::write_tiny_model(df.path(), f);
  writer::write_tiny_model(dq.path(), q);
  Translator tf = load(df.path().string(), "int8");
  Translator tq = load(dq.path().string(), "int8");
  TranslationOptions to;
  to.max_decoding_length = 12;
  int agree_with_float = 0;
  Translator t32 = load(df.path().string(), "float32");
  const auto sources = sources_for(f);
  for (const auto& src : sources) {
    const auto a = tf.translate_batch({src}, to)[0];
    const auto b = tq.translate_batch({src}, to)[0];
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.score, b.score);
    const auto c = t32.translate_batch({src}, to)[0];
    // Scores are compared only when the tokens agree, because the scores of two different
    // translations say nothing about quantisation error.
    if (c.tokens == a.tokens) {
      ++agree_with_float;
      EXPECT_NEAR(c.score, a.score, 0.05);
    }
  }
  // Quantisation noise may flip a near tie, not most sentences.
  EXPECT_GE(agree_with_float, static_cast<int>(sources.size()) * 6 / 10);
}

TEST(WriterModels, LimitsPrefixesAndEmptyInput) {
  TinyOptions o;
  o.eos_bias = -100.0f;  // never ends by itself
  const auto model = writer::make_tiny_model(o);
  test::TempDir dir;
  writer::write_tiny_model(dir.path(), model);
  Translator t = load(dir.path().string(), "int8");
  // Covers greedy and beam search, which must obey the same rules on limits and prefixes.
  for (int beam : {1, 3}) {
    TranslationOptions to;
    to.beam_size = beam;
    to.max_decoding_length = 7;
    // The empty sentence shares a batch with a normal one, so the results must also stay in input
    // order when one entry has nothing to decode.
    const std::vector<std::vector<std::string>> src = {{model.source_tokens[6], model.source_tokens[8]}, {}};
    const std::vector<std::vector<std::string>> prefix = {{model.target_tokens[10], "not-a-token"},
                                                          {model.target_tokens[11], model.target_tokens[12]}};
    auto r = t.translate_batch(src, to);
    EXPECT_EQ(r[0].tokens.size(), 7u) << "the cap counts every output position";
    EXPECT_TRUE(r[1].tokens.empty());
    EXPECT_EQ(r[1].score, 0.0f);
    r = t.translate_batch(src, to, &prefix);
    // Two prefix tokens leave five free positions under the cap of seven.
    ASSERT_EQ(r[0].tokens.size(), 7u) << "the prefix counts towards the cap";
    EXPECT_EQ(r[0].tokens[0], model.target_tokens[10]);
    EXPECT_EQ(r[0].tokens[1], "<unk>") << "an unknown prefix token becomes the unknown token";
    EXPECT_EQ(r[1].tokens, prefix[1]) << "an empty source returns its prefix";
    EXPECT_EQ(r[1].score, 0.0f);
  }
  // Unknown source tokens are the unknown token.
  TranslationOptions to;
  to.max_decoding_length = 6;
  EXPECT_EQ(t.translate_batch({{"zz-unknown", model.source_tokens[5]}}, to)[0].tokens,
            t.translate_batch({{"<unk>", model.source_tokens[5]}}, to)[0].tokens);
}

// Sentences and hypotheses longer than twice the clipping distance, so that
// both ends of the tables are reached, in the encoder and in the cached
// decoder steps; and batching must not change int8 results.
TEST(WriterModels, RelativePositionsBeyondTheClippingDistance) {
  struct Case {
    int distance;
    bool alias;
    int heads;
  };
  // Distance 1 clips almost at once, even in short sentences. Distance 20 is out of reach for the
  // nine-token sources, whose largest offset is 8, so only the long sentence built below goes past
  // it.
  for (const Case c : {Case{1, true, 2}, Case{20, false, 4}}) {
    TinyOptions o;
    o.relative_positions = c.distance;
    o.relative_values_alias = c.alias;
    o.heads = c.heads;
    o.scale_embeddings = false;
    o.eos_bias = -100.0f;  // runs to the cap
    const auto model = writer::make_tiny_model(o);
    test::TempDir dir;
    writer::write_tiny_model(dir.path(), model);
    auto sources = sources_for(model);
    std::vector<std::string> longest;
    // Gives 7 tokens for distance 1 and 45 for distance 20. Steps of 7 modulo 30 visit thirty
    // different tokens, indices 4 to 33, before repeating, so the source vocabulary needs at least
    // 34 entries.
    for (int i = 0; i < 2 * c.distance + 5; ++i) longest.push_back(model.source_tokens[4 + (i * 7) % 30]);
    sources.push_back(longest);
    TranslationOptions to;
    to.beam_size = 1;
    // The end token is suppressed, so outputs run to this cap, 8 or 46 tokens, and the decoder's
    // own offsets pass the clipping distance as well.
    to.max_decoding_length = 2 * c.distance + 6;
    Translator t32 = load(dir.path().string(), "float32");
    // Three, nine and the longest number of tokens.
    for (const auto& src : {sources[2], sources[8], longest}) {
      const auto expected = naive::greedy(model, src, to.max_decoding_length);
      const auto got = t32.translate_batch({src}, to)[0];
      EXPECT_EQ(got.tokens, expected.tokens) << "distance " << c.distance << ", source of " << src.size();
      EXPECT_NEAR(got.score, expected.score, 2e-4) << "distance " << c.distance;
    }
    Translator t8 = load(dir.path().string(), "int8");
    // The same options go on with a beam of three, so cached decoder state also has to follow
    // hypotheses that change rows.
    to.beam_size = 3;
    const auto single = translate_each(t8, sources, to);
    const auto batched = t8.translate_batch(sources, to);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      EXPECT_EQ(batched[i].tokens, single[i].tokens) << "distance " << c.distance << " sentence " << i;
      EXPECT_EQ(batched[i].score, single[i].score) << "distance " << c.distance << " sentence " << i;
    }
  }
}

TEST(WriterModels, EveryBinaryVersionGivesTheSameTranslation) {
  // Same float weights, written in each version's layout (names, attributes, aliases or copies).
  std::vector<TranslationResult> first;
  for (std::uint32_t v = 1; v <= 6; ++v) {
    TinyOptions o;
    o.binary_version = v;
    // Fixed for all six versions, so that the file version is the only option that varies between
    // rounds.
    o.heads = 8;
    const auto model = writer::make_tiny_model(o);
    test::TempDir dir;
    writer::write_tiny_model(dir.path(), model);
    Translator t = load(dir.path().string(), "float32");
    TranslationOptions to;
    to.max_decoding_length = 10;
    const auto r = t.translate_batch(sources_for(model), to);
    // Version 1 supplies the reference, and versions 2 to 6 are compared with it. The sources are
    // rebuilt each round, but the fixed seed in sources_for makes them identical for the same
    // vocabulary.
    if (first.empty()) {
      first = r;
      continue;
    }
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].tokens, first[i].tokens) << "binary version " << v;
      EXPECT_NEAR(r[i].score, first[i].score, 1e-6) << "binary version " << v;
    }
  }
}

}  // namespace
}  // namespace zemo::nmt
