// Speed and memory of the identifier built from the embedded model text.
// Prints one "name value unit" line per figure; compare.mjs reads them.
//
// instance2fv_mixed counts every evaluation sentence file concatenated (in
// name order) and repeated to at least 32 MB: text in all the model's
// languages, where the counting loop's working set is far larger than for
// the one repeated German text. The files are the FILE arguments, else the
// *.txt files of $ZEMO_LANGID_EVAL/sentences (default: shared/langid/eval
// beside the source tree).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "langid/identifier.h"

using zemo::langid::LanguageIdentifier;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <typename F>
double median_seconds(int reps, F f) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const auto s = Clock::now();
    f();
    t.push_back(seconds_since(s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

// A 6,000-character mixed Latin text (code points, not bytes).
std::string text_6000() {
  const std::string base =
      "Der schnelle braune Fuchs springt über den faulen Hund, während die Kinder im Garten spielen und "
      "die Großeltern auf der Terrasse Kaffee trinken. ";
  std::string t;
  std::size_t chars = 0;
  while (chars < 6000) {
    for (unsigned char c : base) {
      if (chars == 6000 && (c & 0xC0) != 0x80) break;
      t.push_back(static_cast<char>(c));
      if ((c & 0xC0) != 0x80) ++chars;
    }
  }
  while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
  return t;
}

std::vector<std::filesystem::path> eval_sentence_files() {
  const char* env = std::getenv("ZEMO_LANGID_EVAL");
  const std::filesystem::path dir =
      (env && *env ? std::filesystem::path(env)
                   : std::filesystem::path(__FILE__).parent_path() / "../../../shared/langid/eval") /
      "sentences";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".txt") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const long rss_before = rss_kb();
  const auto t0 = Clock::now();
  auto id = LanguageIdentifier::from_modelstring(zemo::langid::model(), true);
  const double first_load = seconds_since(t0);
  const long rss_after = rss_kb();
  const double load = median_seconds(7, [] {
    auto x = LanguageIdentifier::from_modelstring(zemo::langid::model(), true);
    if (x.nb_classes().empty()) std::abort();
  });
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);

  const std::string text = text_6000();
  volatile double sink = 0;
  const double classify = median_seconds(201, [&] { sink = sink + id.classify(text).second; });

  std::string big;
  while (big.size() < (64u << 20)) big += text;
  const double fv = median_seconds(5, [&] { sink = sink + id.instance2fv(big)[0]; });

  std::vector<std::filesystem::path> mixed_files(argv + 1, argv + argc);
  if (mixed_files.empty()) mixed_files = eval_sentence_files();
  std::string corpus;
  for (const auto& f : mixed_files) corpus += read_file(f);
  std::string mixed;
  if (!corpus.empty())
    while (mixed.size() < (32u << 20)) mixed += corpus;
  const double fv_mixed = mixed.empty() ? 0 : median_seconds(5, [&] { sink = sink + id.instance2fv(mixed)[0]; });

  std::printf("model_text_chars %zu chars\n", zemo::langid::model().size());
  std::printf("features %zu\nstates %zu\n", id.nb_numfeats(), id.num_states());
  std::printf("load_first %.1f ms\nload_median %.1f ms\n", first_load * 1e3, load * 1e3);
  std::printf("classify_6000_chars %.3f ms\n", classify * 1e3);
  std::printf("instance2fv %.0f MB/s\n", big.size() / fv / 1e6);
  if (mixed.empty())
    std::fprintf(stderr, "no evaluation sentences found: instance2fv_mixed left out\n");
  else
    std::printf("instance2fv_mixed %.0f MB/s\n", mixed.size() / fv_mixed / 1e6);
  std::printf("rss_identifier %.1f MB\n", (rss_after - rss_before) / 1024.0);
  std::printf("peak_rss_process %.1f MB\n", ru.ru_maxrss / 1024.0);

  // Throughput over files of one text per line (the same texts the peers get).
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    for (std::string l; std::getline(in, l);) {
      bytes += l.size();
      lines.push_back(std::move(l));
    }
  }
  if (!lines.empty()) {
    const double t = median_seconds(3, [&] {
      for (const auto& l : lines) sink = sink + id.classify(l).second;
    });
    std::printf("lines_throughput %.2f MB/s\nlines_per_second %.0f lines/s\n", bytes / t / 1e6, lines.size() / t);
  }
  return 0;
}
