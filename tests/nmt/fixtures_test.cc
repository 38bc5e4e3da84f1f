// Every reference run in the shared fixtures (those listed in index.json and
// the newer ones named below): float32 token for token with
// scores within 1e-4, int8 at least 90 % identical lines.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nmt/kernels/gemm.h"
#include "nmt/translator.h"
#include "tests/support/support.h"

namespace zemo::nmt {
namespace {

namespace stdfs = std::filesystem;

// Keeps empty lines, so positions in the inputs and reference files stay aligned. A file that
// cannot be opened gives an empty list, not an error.
std::vector<std::string> lines_of(const stdfs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Splits on any whitespace and treats a run of it as one separator, so no empty tokens arise.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream ss(s);
  std::string t;
  while (ss >> t) out.push_back(t);
  return out;
}

// One test parameter: a model folder, the name of a reference run in it, and the options that run
// was made with, compute_type included.
struct FixtureSpec {
  std::string folder, name;
  nlohmann::json options;
};

// Fixtures added after the index was written: their runs are in their own
// refs/meta.json ("runs": name → {compute_type, options}).
const char* const kUnlisted[] = {"s08-prenorm-relpos4-int8"};

// Called while GoogleTest registers the parameterized tests, before any test body runs, so
// malformed JSON here throws outside the tests.
std::vector<FixtureSpec> all_runs() {
  std::vector<FixtureSpec> runs;
  const stdfs::path root = test::shared_dir() / "ct2/fixtures";
  const auto index = nlohmann::json::parse(test::read_file(root / "index.json"));
  std::set<std::string> listed;
  for (const auto& e : index) {
    listed.insert(e["folder"].get<std::string>());
    for (const auto& [name, opt] : e["runs"].items()) runs.push_back({e["folder"].get<std::string>(), name, opt});
  }
  for (const char* folder : kUnlisted) {
    // A folder that the index also lists would give its runs twice, and GoogleTest refuses
    // duplicate test names.
    if (listed.count(folder)) continue;
    const auto meta = nlohmann::json::parse(test::read_file(root / folder / "refs/meta.json"));
    for (const auto& [name, run] : meta["runs"].items()) {
      nlohmann::json opt = run["options"];
      // In meta.json the compute type stands beside the options; it is copied in so that both
      // sources give the same form, the one MatchesTheReference reads.
      opt["compute_type"] = run["compute_type"];
      runs.push_back({folder, name, opt});
    }
  }
  return runs;
}

struct Expected {
  std::vector<std::string> tokens;
  double score;
};

// One translator per model and compute type, shared by that model's runs.
Translator& translator_for(const std::string& folder, const std::string& ct) {
  static std::map<std::string, std::unique_ptr<Translator>> cache;
  const std::string key = folder + "/" + ct;
  // Creates an empty slot on first use. If loading throws, the slot stays null and the next run
  // with the same key tries again. References into a std::map survive later insertions, and the
  // cache lives until the process ends.
  auto& slot = cache[key];
  if (!slot) {
    TranslatorOptions o;
    o.compute_type = ct;
    o.intra_threads = 1;
    slot = std::make_unique<Translator>((test::shared_dir() / "ct2/fixtures" / folder / "model").string(), o);
  }
  return *slot;
}

class FixtureRun : public ::testing::TestWithParam<FixtureSpec> {};

// Groups the reference lines by input, translates the inputs one at a time, and compares
// hypothesis by hypothesis. float32 must match on tokens and score, apart from the inputs listed
// as unstable; int8 is judged at the end by its share of identical best hypotheses.
TEST_P(FixtureRun, MatchesTheReference) {
  const FixtureSpec& run = GetParam();
  const stdfs::path dir = test::shared_dir() / "ct2/fixtures" / run.folder;
  const std::string ct = run.options["compute_type"];
  const auto inputs = lines_of(dir / "refs/inputs.txt");
  const auto ref_lines = lines_of(dir / "refs" / (run.name + ".txt"));
  TranslationOptions to;
  // compute_type, beam_size and max_decoding_length must be present in the run, while the next two
  // options fall back to 1.
  to.beam_size = run.options["beam_size"];
  to.max_decoding_length = run.options["max_decoding_length"];
  to.num_hypotheses = run.options.value("num_hypotheses", 1);
  to.length_penalty = run.options.value("length_penalty", 1.0f);
  std::vector<std::string> prefix;
  if (run.options.contains("target_prefix")) prefix = run.options["target_prefix"].get<std::vector<std::string>>();

  // Expected hypotheses per input.
  std::vector<std::vector<Expected>> expected(inputs.size());
  for (const auto& l : ref_lines) {
    std::vector<std::string> parts;
    // Splits on the five-character separator: "0 ||| a b ||| -0.5" gives "0", "a b" and "-0.5".
    // Allowing p to equal the line length keeps an empty last part when a line ends in the
    // separator.
    for (std::size_t p = 0, q; p <= l.size(); p = q + 5) {
      q = l.find(" ||| ", p);
      if (q == std::string::npos) q = l.size();
      parts.push_back(l.substr(p, q - p));
      if (q == l.size()) break;
    }
    // Only n-best lines start with an input index; otherwise this value is not used.
    const std::size_t idx = to.num_hypotheses > 1 ? static_cast<std::size_t>(std::stoul(parts[0])) : expected.size();
    // Counted from the end, the tokens and the score are found in the same way with and without a
    // leading index.
    Expected e{split(parts[parts.size() - 2]), std::stod(parts.back())};
    if (to.num_hypotheses > 1) expected.at(idx).push_back(e);
    else {
      // Without an index, a line goes to the first input that has no hypothesis yet, which pairs
      // lines and inputs in file order. More lines than inputs make at() throw.
      std::size_t i = 0;
      while (i < expected.size() && !expected[i].empty()) ++i;
      expected.at(i).push_back(e);
    }
  }

  // Inputs on which the reference itself changed tokens when batched
  // differently: float near ties that no independent float code can pin down.
  std::set<int> unstable;
  const auto meta = nlohmann::json::parse(test::read_file(dir / "refs/meta.json"));
  // rfind from position 0 is a prefix test, so a float32 run takes only the checks whose names
  // start with "float32.".
  for (const auto& [k, v] : meta["checks"].items())
    if (k.rfind(ct + ".", 0) == 0 && v.is_object() && v.contains("token_mismatch_lines"))
      for (int i : v["token_mismatch_lines"]) unstable.insert(i);

  Translator& t = translator_for(run.folder, ct);
  int same = 0, total = 0, tolerated = 0, best_same = 0;
  double max_diff = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<std::vector<std::string>> pre = {prefix};
    const auto r = t.translate_batch({split(inputs[i])}, to, prefix.empty() ? nullptr : &pre)[0];
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same h.
    ASSERT_EQ(r.hypotheses.size(), expected[i].size()) << "input " << i;
    for (std::size_t h = 0; h < expected[i].size(); ++h) {
      ++total;
      const bool eq = r.hypotheses[h].tokens == expected[i][h].tokens;
      if (eq) {
        ++same;
        if (h == 0) ++best_same;
        // Scores are compared only where the tokens agree; for int8 the difference is just
        // reported.
        const double d = std::fabs(r.hypotheses[h].score - expected[i][h].score);
        max_diff = std::max(max_diff, d);
        if (ct == "float32") {
          EXPECT_LT(d, 1e-4) << "input " << i << " hypothesis " << h;
        }
      } else if (ct == "float32") {
        // The allowance covers every hypothesis of a listed input and is counted for the report,
        // not hidden.
        if (unstable.count(static_cast<int>(i))) ++tolerated;
        else ADD_FAILURE() << "input " << i << " hypothesis " << h << " differs from the reference";
      }
    }
  }
  std::cout << "[fixture] " << run.folder << " " << run.name << ": best " << best_same << "/" << inputs.size()
            << ", all hypotheses " << same << "/" << total << " identical, max score difference " << max_diff << (tolerated ? ", reference near ties: " : "")
            << (tolerated ? std::to_string(tolerated) : "") << "\n";
  // Integer form of the 90 % limit: of 20 inputs, 18 identical pass (180 >= 180) and 17 do not
  // (170 < 180).
  if (ct == "int8") {
    // The target is on the best hypothesis of each sentence; lower n-best
    // entries are reported above.
    EXPECT_GE(best_same * 10, static_cast<int>(inputs.size()) * 9) << best_same << " of " << inputs.size() << " identical";
  }
}

// Two threads split a step's work (products, attention of the beams of a
// single sentence) but every result is computed the same way: int8 models
// translate byte for byte as with one thread, scores included, one sentence
// per call and all at once.
TEST(FixtureThreads, TwoThreadsTranslateExactlyAsOne) {
  for (const char* folder : {"s03-3x2-8heads-storedsin-int8", "s08-prenorm-relpos4-int8", "aren-v2-int8"}) {
    const stdfs::path dir = test::shared_dir() / "ct2/fixtures" / folder;
    std::vector<std::vector<std::string>> inputs;
    for (const auto& l : lines_of(dir / "refs/inputs.txt")) inputs.push_back(split(l));
    ASSERT_FALSE(inputs.empty()) << folder;
    TranslationOptions to;
    to.beam_size = 4;
    to.num_hypotheses = 2;
    to.max_decoding_length = 40;
    // Indexed by threads - 1. Each side gets one entry per sentence and then one for the whole
    // batch, so call c means the same request on both.
    std::vector<std::vector<TranslationResult>> got[2];
    for (int threads : {1, 2}) {
      TranslatorOptions o;
      o.compute_type = "int8";
      o.intra_threads = threads;
      // Built anew for each thread count instead of taken from translator_for, whose cached
      // translators use one thread.
      Translator t((dir / "model").string(), o);
      auto& out = got[threads - 1];
      for (const auto& in : inputs) out.push_back(t.translate_batch({in}, to));
      out.push_back(t.translate_batch(inputs, to));
    }
    for (std::size_t c = 0; c < got[0].size(); ++c) {
      ASSERT_EQ(got[0][c].size(), got[1][c].size()) << folder << " call " << c;
      for (std::size_t i = 0; i < got[0][c].size(); ++i) {
        const auto& a = got[0][c][i].hypotheses;
        const auto& b = got[1][c][i].hypotheses;
        ASSERT_EQ(a.size(), b.size()) << folder << " call " << c << " sentence " << i;
        for (std::size_t h = 0; h < a.size(); ++h) {
          EXPECT_EQ(a[h].tokens, b[h].tokens) << folder << " call " << c << " sentence " << i << " hypothesis " << h;
          EXPECT_EQ(a[h].score, b[h].score) << folder << " call " << c << " sentence " << i << " hypothesis " << h;
        }
      }
    }
  }
  // The last translator above asked for two threads; this sets the kernels back to one for tests
  // that run later in the process.
  kernels::set_num_threads(1);
}

// Test names may hold only letters, digits and underscores, so "s08-prenorm-relpos4-int8" becomes
// "s08_prenorm_relpos4_int8". Runs must still differ after this replacement, as names have to be
// unique.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureRun, ::testing::ValuesIn(all_runs()), [](const auto& info) {
  std::string n = info.param.folder + "_" + info.param.name;
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
}  // namespace zemo::nmt
