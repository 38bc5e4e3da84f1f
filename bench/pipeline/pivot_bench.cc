// What a pivot request costs beyond its two steps. The engine keeps one
// package loaded, so a repeated de→zh request through English loads both of
// its models every time; the same two steps as direct requests (de→en and
// en→zh, each engine keeping its model) are the baseline.
//   pivot_bench MODEL_DE_EN MODEL_EN_ZH [iterations]
// MODEL_* are base-size model directories (bench/pipeline/pivot.sh writes
// them); the SentencePiece model of the small trained fixture tokenises.
// Prints the medians of the three requests and pivot − (direct + direct),
// then the runtime's share of the difference (the same two steps with a
// translator loaded and unloaded per step) and the tokenizer's load time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nmt/translator.h"
#include "offline/engine.h"
#include "offline/tokenizer.h"

namespace stdfs = std::filesystem;

namespace {

const char* kText = "The book is on the table. I would like to buy a new car next year.";

double ms_since(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void add_package(const stdfs::path& root, const std::string& from, const std::string& to, const stdfs::path& model) {
  const stdfs::path dir = root / (from + "_" + to);
  stdfs::create_directories(dir / "model");
  for (const auto& e : stdfs::directory_iterator(model)) stdfs::create_symlink(stdfs::absolute(e.path()), dir / "model" / e.path().filename());
  const stdfs::path sp = stdfs::path(ZEMO_SHARED_DIR) / "ct2" / "fixtures" / "toy-enfr-int8" / "model" / "sentencepiece.model";
  stdfs::create_symlink(sp, dir / "sentencepiece.model");
  std::ofstream(dir / "metadata.json") << "{\"from_code\": \"" << from << "\", \"to_code\": \"" << to
                                       << "\", \"package_version\": \"1.0\"}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pivot_bench MODEL_DE_EN MODEL_EN_ZH [iterations]\n");
    return 2;
  }
  const int n = argc > 3 ? std::atoi(argv[3]) : 21;
  const stdfs::path root = stdfs::temp_directory_path() / ("zemo-pivot-bench-" + std::to_string(std::random_device{}()));
  add_package(root, "de", "en", argv[1]);
  add_package(root, "en", "zh", argv[2]);

  // Load time as the runtime sees it (model and vocabularies ready), page cache warm.
  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    const auto a = std::chrono::steady_clock::now();
    zemo::nmt::Translator t((root / "de_en" / "model").string(), {"cpu", "int8", 1, 2});
    loads.push_back(ms_since(a));
  }

  zemo::ZemoEngine first(root), second(root), pivot(root);
  const std::string middle = first.translate(kText, "de", "en");
  const std::string direct_out = second.translate(middle, "en", "zh");
  const std::string pivot_out = pivot.translate(kText, "de", "zh");
  std::printf("step 1 output: %zu bytes, step 2 output: %zu bytes, pivot output %s the two steps'\n", middle.size(),
              direct_out.size(), pivot_out == direct_out ? "equal to" : "DIFFERENT FROM");

  // Interleaved, so that drift of the machine hits all three alike.
  std::vector<double> d1, d2, pv;
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    first.translate(kText, "de", "en");
    d1.push_back(ms_since(a));
    a = std::chrono::steady_clock::now();
    second.translate(middle, "en", "zh");
    d2.push_back(ms_since(a));
    a = std::chrono::steady_clock::now();
    pivot.translate(kText, "de", "zh");
    pv.push_back(ms_since(a));
  }
  // The runtime's share: the same two steps on the tokenised texts, with
  // the translators kept, and with a fresh translator per step (load,
  // translate, unload) as the pivot request has.
  zemo::ModelTokenizer tok1(root / "de_en", "de", "en"), tok2(root / "en_zh", "en", "zh");
  const std::vector<std::vector<std::string>> in1 = {tok1.encode(kText)}, in2 = {tok2.encode(middle)};
  const zemo::nmt::TranslatorOptions topt{"cpu", "int8", 1, 2};
  zemo::nmt::TranslationOptions o;
  o.beam_size = 4;
  o.max_decoding_length = 512;
  const std::string dir1 = (root / "de_en" / "model").string(), dir2 = (root / "en_zh" / "model").string();
  zemo::nmt::Translator kept1(dir1, topt), kept2(dir2, topt);
  std::vector<double> r1, r2, rp, tk;
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    kept1.translate_batch(in1, o);
    r1.push_back(ms_since(a));
    a = std::chrono::steady_clock::now();
    kept2.translate_batch(in2, o);
    r2.push_back(ms_since(a));
    a = std::chrono::steady_clock::now();
    {
      zemo::nmt::Translator t(dir1, topt);
      t.translate_batch(in1, o);
    }
    {
      zemo::nmt::Translator t(dir2, topt);
      t.translate_batch(in2, o);
    }
    rp.push_back(ms_since(a));
    a = std::chrono::steady_clock::now();
    { zemo::ModelTokenizer t(root / "de_en", "de", "en"); }
    tk.push_back(ms_since(a));
  }

  const double m1 = median(d1), m2 = median(d2), mp = median(pv);
  std::printf("model load (runtime, median of 5):    %8.2f ms\n", median(loads));
  std::printf("de->en, model loaded (median of %d):  %8.2f ms\n", n, m1);
  std::printf("en->zh, model loaded (median of %d):  %8.2f ms\n", n, m2);
  std::printf("de->zh pivot, two loads (median of %d): %8.2f ms\n", n, mp);
  std::printf("pivot - (de->en + en->zh):            %8.2f ms\n", mp - (m1 + m2));
  const double q1 = median(r1), q2 = median(r2), qp = median(rp);
  std::printf("runtime alone: step 1 %.2f ms + step 2 %.2f ms kept loaded; both with load and unload %.2f ms: "
              "%.2f ms more\n", q1, q2, qp, qp - (q1 + q2));
  std::printf("tokenizer load (one package, median):  %8.2f ms\n", median(tk));
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
