// How much of a translation is spent outside the runtime (routing, the
// cache check, splitting, wrapping, tokenising, detokenising, joining), on a
// paragraph of about 100 words with the small trained en→fr model.
//   pipeline_bench [iterations]
// Prints the median of each measurement and the share outside the runtime.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "offline/engine.h"
#include "nmt/translator.h"
#include "offline/pipeline.h"
#include "offline/route.h"
#include "offline/tokenizer.h"

namespace stdfs = std::filesystem;

namespace {

// Each piece ends with a space so that the joined literals keep their words apart. Words are
// separated by exactly one space, which the word count in main relies on.
const char* kParagraph =
    "The book is on the table. I would like to buy a new car next year. She went to the market with her "
    "mother this morning. We have been waiting for the bus for twenty minutes. Can you tell me where the "
    "station is? My brother plays the guitar every evening after dinner. It is very cold outside, so take "
    "your coat. They did not understand what the teacher said. I think it will rain tomorrow afternoon. "
    "Please close the door when you leave the room. He has lived in this small town all his life.";

// Times each run of f separately and returns the middle sample in microseconds. With an even count
// it takes the upper of the two middle values: four samples give the third smallest. n must be at
// least 1, or there is no sample to pick.
double median_us(int n, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Builds a scratch package store out of symlinks, so the model files are not copied. The tokeniser
// model goes at the top of the package and the other files under model/. The random suffix keeps
// runs apart, and the caller removes the returned root.
stdfs::path make_store() {
  stdfs::path root = stdfs::temp_directory_path() / ("zemo-pipeline-bench-" + std::to_string(std::random_device{}()));
  stdfs::path dir = root / "en_fr";
  stdfs::create_directories(dir / "model");
  stdfs::path src = stdfs::path(ZEMO_SHARED_DIR) / "ct2" / "fixtures" / "toy-enfr-int8" / "model";
  for (const auto& e : stdfs::directory_iterator(src)) {
    if (e.path().filename() == "sentencepiece.model")
      stdfs::create_symlink(e.path(), dir / "sentencepiece.model");
    else
      stdfs::create_symlink(e.path(), dir / "model" / e.path().filename());
  }
  // The temporary stream closes at the end of this statement, so the metadata is fully written
  // before an engine reads the store.
  std::ofstream(dir / "metadata.json") << R"({"from_code": "en", "to_code": "fr", "package_version": "1.0"})";
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 15;
  stdfs::path root = make_store();
  // Counts spaces, so the number of words is one more: three words have two spaces between them.
  int words = 0;
  for (const char* p = kParagraph; *p; ++p)
    if (*p == ' ') ++words;
  std::printf("paragraph: %d words\n", words + 1);

  zemo::ZemoEngine engine(root);
  std::string out = engine.translate(kParagraph, "en", "fr");  // loads the model
  std::printf("translation: %s\n", out.c_str());

  // The runtime alone, on exactly the batch the pipeline sends.
  zemo::ModelTokenizer tokenizer(root / "en_fr", "en", "fr");
  std::vector<std::string> pieces;
  // Sentences are split first and then wrapped, and the pieces stay in reading order. The BPE
  // measurement below reuses them.
  for (const auto& s : zemo::pipeline::split_sentences(kParagraph))
    for (auto& p : zemo::pipeline::wrap(s)) pieces.push_back(p);
  std::vector<std::vector<std::string>> batch;
  for (const auto& p : pieces) batch.push_back(tokenizer.encode(p));
  zemo::nmt::Translator translator((root / "en_fr" / "model").string(), {"cpu", "int8", 1, 2});
  zemo::nmt::TranslationOptions topt;
  topt.beam_size = 4;
  topt.max_decoding_length = 512;
  // Running the batch once here keeps first-call costs out of the timed loop, and the results
  // supply the tokens that the detokenising step below needs.
  auto results = translator.translate_batch(batch, topt);

  // Interleaved, so that drift of the machine hits both alike.
  std::vector<double> totals, runtimes;
  for (int i = 0; i < n; ++i) {
    // With a count of 1, median_us is just a stopwatch for one call. The median over the n samples
    // is taken after the loop.
    totals.push_back(median_us(1, [&] { engine.translate(kParagraph, "en", "fr"); }));
    runtimes.push_back(median_us(1, [&] { translator.translate_batch(batch, topt); }));
  }
  std::sort(totals.begin(), totals.end());
  std::sort(runtimes.begin(), runtimes.end());
  // With the default 15 iterations this is index 7, the eighth of the sorted samples.
  double total = totals[n / 2];
  double runtime = runtimes[n / 2];
  // Everything else a step does, measured directly.
  double outside = median_us(n * 20, [&] {
    // This body runs n * 20 times, 300 by default, because a single pass is short compared with a
    // translation.
    auto steps = zemo::route(engine.installed_pairs(), "en", "fr");
    // The error_code overload reports a failed look-up through ec instead of throwing in the
    // middle of the measurement.
    std::error_code ec;
    (void)stdfs::last_write_time(root / "en_fr" / "model" / "model.bin", ec);
    // Starts again from the raw paragraph rather than from pieces, so that splitting, wrapping and
    // encoding are all inside the timed region.
    std::vector<std::vector<std::string>> b;
    for (const auto& s : zemo::pipeline::split_sentences(kParagraph))
      for (auto& p : zemo::pipeline::wrap(s)) b.push_back(tokenizer.encode(p));
    std::string joined;
    // Decodes the tokens kept from the earlier batch, so no model runs inside this measurement.
    for (const auto& r : results) joined += zemo::pipeline::finish_item(tokenizer.decode(r.tokens), "") + " ";
  });

  // The Moses and BPE tokenizer of BPE packages, on the same pieces.
  stdfs::path bpe_dir = root / "bpe";
  stdfs::create_directories(bpe_dir);
  // Each line after the header is one merge, earliest first. "the" starts as t, h, e</w>; the
  // first line makes th, and the second joins it with e</w>.
  std::ofstream(bpe_dir / "bpe.model") << "#version: 0.2\nt h\nth e</w>\ni n\nin g</w>\ne r\na n\no n\ne d</w>\n"
                                          "o u\nr e\ne n\nt o</w>\ns </w>\nth e\na r\no r\ne s\n";
  zemo::ModelTokenizer bpe_tokenizer(bpe_dir, "en", "fr");
  std::vector<std::vector<std::string>> bpe_batch;
  double moses_bpe = median_us(n * 20, [&] {
    // Cleared on every run, otherwise the decoding below would also cover the batches of earlier
    // runs.
    bpe_batch.clear();
    for (const auto& p : pieces) bpe_batch.push_back(bpe_tokenizer.encode(p));
    std::string joined;
    for (const auto& b : bpe_batch) joined += bpe_tokenizer.decode(b) + " ";
  });

  std::printf("whole translate (median of %d): %10.0f us\n", n, total);
  std::printf("runtime translate_batch:        %10.0f us\n", runtime);
  std::printf("outside the runtime, measured:  %10.1f us  = %.3f%% of the whole\n", outside, 100.0 * outside / total);
  // A second estimate of the same share, from the difference of two medians. It carries the noise
  // of both, so it can differ from the direct measurement: 50000 us against 49000 us gives 1000
  // us, or 2%.
  std::printf("whole minus runtime:            %10.0f us  = %.3f%% of the whole\n", total - runtime,
              100.0 * (total - runtime) / total);
  std::printf("Moses+BPE encode and decode:    %10.1f us  = %.3f%% of the runtime's time\n", moses_bpe,
              100.0 * moses_bpe / runtime);
  std::error_code ec;
  // Removing the tree deletes the symlinks but not the fixture files they point to. A failed
  // clean-up lands in ec and leaves the exit status at 0.
  stdfs::remove_all(root, ec);
  return 0;
}
