// zemo-nmt: translate pre-tokenised lines with the runtime, or time it.
//
//   zemo-nmt translate --model DIR [options] < input
//   zemo-nmt bench --model DIR [options] < input
//
// Input: one sentence a line, tokens separated by spaces; a line may end
// with " ||| " and that sentence's target-prefix tokens.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/platform/memory.h"
#include "nmt/kernels/gemm.h"
#include "nmt/ops.h"
#include "nmt/translator.h"
#include "common/platform/self.h"

namespace {

using zemo::nmt::TranslationOptions;
using zemo::nmt::Translator;
using zemo::nmt::TranslatorOptions;

// main prints this to stderr after the parse error. parse holds its own list of flags, so a new
// option has to be added in both places.
const char* kUsage =
    "usage: zemo-nmt translate|bench --model DIR [--compute-type int8|float32] [--beam N]\n"
    "                [--max-length N] [--batch N] [--scores] [--length-penalty X]\n"
    "                [--num-hypotheses N] [--intra-threads N] [--inter-threads N] [--roofline]\n"
    "Reads one pre-tokenised sentence a line from standard input (tokens separated by\n"
    "spaces, optionally followed by ' ||| ' and target-prefix tokens).\n"
    "translate writes the best hypothesis per line (prefix included, end token excluded;\n"
    "--scores appends a tab and the score; --num-hypotheses N > 1 writes N lines per input).\n"
    "bench translates everything and prints load_s, translate_s, generated_tokens_per_s,\n"
    "peak_rss_mib and the GEMM share of the translate time; with --roofline also the\n"
    "decoder's int8 multiply-add rate against the int8 kernel's measured peak, and the\n"
    "decoder's weight reading rate against a measured streaming read of 256 MiB (both\n"
    "with the same threads), and per decoding step the time of each part of the work\n"
    "outside its GEMMs (part_*_ms) with the share of all of it (outside_gemm_share).\n";

// Result of parse. The initialisers here hold when a flag is absent, except that parse sets its
// own starting beam size and decoding length inside topt.
struct Args {
  std::string mode, model, compute_type = "int8";
  TranslationOptions topt;
  // Sentences handed to one translate_batch call; parse rejects values below 1, since main
  // advances its loop by this amount and zero would never end it.
  int batch = 1;
  bool scores = false, roofline = false;
  int intra = 2, inter = 1;
};

// Converts the whole of v or throws, naming the flag. from_chars stops at the first character it
// can't use, so "12x" gives 12 with r.ptr short of end and is refused; an empty string, a leading
// space or plus sign, and a number too large for int are refused through r.ec or the same check.
int to_int(const std::string& flag, const char* v) {
  int x = 0;
  const char* end = v + std::strlen(v);
  auto r = std::from_chars(v, end, x);
  if (r.ec != std::errc() || r.ptr != end) throw std::runtime_error(flag + " needs an integer, got \"" + v + "\"");
  return x;
}

// Builds Args from the command line and throws on the first problem, which main turns into the
// usage text and exit code 2. When a flag is repeated, the last one wins.
Args parse(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("missing command");
  Args a;
  a.mode = argv[1];
  if (a.mode != "translate" && a.mode != "bench") throw std::runtime_error("unknown command \"" + a.mode + "\"");
  // Set before the loop so that --beam and --max-length can override them.
  a.topt.beam_size = 4;
  a.topt.max_decoding_length = 512;
  for (int i = 2; i < argc; ++i) {
    std::string f = argv[i];
    // Takes the argument after the current flag and moves i onto it, so the loop's own ++i then
    // lands on the next flag. It must run at most once per flag.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::runtime_error(f + " needs a value");
      return argv[++i];
    };
    if (f == "--model") a.model = value();
    else if (f == "--compute-type") a.compute_type = value();
    else if (f == "--beam") a.topt.beam_size = to_int(f, value());
    else if (f == "--max-length") a.topt.max_decoding_length = to_int(f, value());
    else if (f == "--batch") a.batch = to_int(f, value());
    else if (f == "--num-hypotheses") a.topt.num_hypotheses = to_int(f, value());
    else if (f == "--intra-threads") a.intra = to_int(f, value());
    else if (f == "--inter-threads") a.inter = to_int(f, value());
    else if (f == "--length-penalty") a.topt.length_penalty = std::strtof(value(), nullptr);
    else if (f == "--scores") a.scores = true;
    else if (f == "--roofline") a.roofline = true;
    else throw std::runtime_error("unknown option " + f);
  }
  // Checked after the loop because options may come in any order.
  if (a.model.empty()) throw std::runtime_error("--model is required");
  if (a.batch < 1) throw std::runtime_error("--batch must be at least 1");
  return a;
}

// Splits on single spaces and drops empty pieces, so leading, trailing and doubled spaces yield no
// tokens: " a  b " gives "a" and "b", and an empty string gives an empty vector.
std::vector<std::string> split_tokens(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(' ', i);
    // The last token has no space after it; ending it at s.size() makes i pass the end and stops
    // the loop.
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string format_score(float v) {
  char buf[64];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // float. It adds no terminating null, so the string is built from the range up to r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

double peak_rss_mib() { return static_cast<double>(zemo::platform::peak_resident_bytes()) / (1024.0 * 1024.0); }

// Resident memory now, file-backed (the mapped model) and anonymous, from
// /proc/self/status where there is one (0 elsewhere).
std::pair<double, double> rss_file_anon_mib() {
  std::ifstream in("/proc/self/status");
  double file = 0, anon = 0;
  std::string key;
  double kib;
  // Reads word by word, so values and units also pass through as keys and match nothing. If the
  // file can't be opened the loop never runs and both figures stay 0.
  while (in >> key) {
    if (key == "RssFile:" && in >> kib) file = kib / 1024.0;
    else if (key == "RssAnon:" && in >> kib) anon = kib / 1024.0;
  }
  return {file, anon};
}

double seconds_since(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Best multiply-add rate (GMAC/s) of the int8 kernel on a shape it likes:
// 256 rows, weights of 1 MiB (cache-resident), int32 results, on the pool.
double int8_peak_gmacs() {
  namespace k = zemo::nmt::kernels;
  const int m = 256, n = 512, kk = 2048;
  std::vector<std::int8_t> w(static_cast<std::size_t>(n) * kk);
  std::vector<std::uint8_t> a(static_cast<std::size_t>(m) * kk);
  std::uint32_t x = 12345;
  // The top byte, 0 to 255, is reduced to 0 to 254 and shifted to -127 to 127, so -128 never
  // occurs: 0 and 255 both give -127, 254 gives 127. The fixed seed makes the data the same on
  // every run.
  for (auto& v : w) v = static_cast<std::int8_t>(static_cast<int>((x = x * 1664525u + 1013904223u) >> 24) % 255 - 127);
  for (auto& v : a) v = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  const k::PackedS8 pw = k::PackedS8::view(w.data(), n, kk);
  std::vector<std::int32_t> c(static_cast<std::size_t>(m) * n);
  double best = 0;
  // Keeps the fastest of five rounds, so a round slowed by cold caches or other load doesn't lower
  // the peak.
  for (int round = 0; round < 5; ++round) {
    const int reps = 20;
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) k::gemm_u8(m, a.data(), pw, c.data());
    // One call does 256 * 512 * 2048 = 268,435,456 multiply-adds, so a round of 20 is about
    // 5.37e9; a round lasting 0.05 s would score about 107 GMAC/s.
    best = std::max(best, 1e-9 * reps * m * static_cast<double>(n) * kk / seconds_since(t));
  }
  return best;
}

// Best streaming read rate (GB/s) over 256 MiB, split over the pool.
double stream_read_gbs() {
  namespace k = zemo::nmt::kernels;
  const std::size_t words = (256u << 20) / sizeof(std::uint64_t);
  std::vector<std::uint64_t> buf(words);
  for (std::size_t i = 0; i < words; ++i) buf[i] = i;
  struct Job {
    const std::uint64_t* p;
    std::size_t words;
    // One slot per chunk, so chunks running on different threads never write the same element. The
    // size must match chunks and the 64 used in the division below.
    std::uint64_t sums[64];
  } job{buf.data(), words, {}};
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto t = std::chrono::steady_clock::now();
    const int chunks = 64;
    k::parallel_for(chunks, [&job](int b, int e) {
      for (int c = b; c < e; ++c) {
        const std::uint64_t* p = job.p + job.words / 64 * c;
        std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        // Each chunk has 33,554,432 / 64 = 524,288 words, a multiple of 4, so the unrolled step
        // leaves no tail. Four separate sums keep the additions from waiting on one another, so
        // that reading sets the pace.
        for (std::size_t i = 0; i < job.words / 64; i += 4) {
          s0 += p[i];
          s1 += p[i + 1];
          s2 += p[i + 2];
          s3 += p[i + 3];
        }
        job.sums[c] = s0 + s1 + s2 + s3;
      }
    });
    best = std::max(best, 1e-9 * static_cast<double>(words * sizeof(std::uint64_t)) / seconds_since(t));
  }
  std::uint64_t all = 0;
  for (auto s : job.sums) all += s;
  // The total depends on the data read, so the compiler can't drop the loops. For these contents
  // it is far from 42 and nothing is printed.
  if (all == 42) std::printf(" ");  // keeps the sums alive
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  zemo::platform::binary_standard_streams();
  Args args;
  try {
    args = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zemo-nmt: %s\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    std::vector<std::vector<std::string>> sources, prefixes;
    bool any_prefix = false;
    std::string line;
    // All input is read before the model loads, so waiting on stdin enters neither load_s nor
    // translate_s.
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string src = line, pre;
      // The first separator splits the line: "a b ||| c" gives source "a b" and prefix "c", the 5
      // skipping the separator with its two spaces.
      auto sep = line.find(" ||| ");
      if (sep != std::string::npos) {
        src = line.substr(0, sep);
        pre = line.substr(sep + 5);
        any_prefix = true;
      } else if (line.size() >= 4 && line.compare(line.size() - 4, 4, " |||") == 0) {
        src = line.substr(0, line.size() - 4);  // separator with an empty prefix
      }
      // Both vectors grow on every line, blank ones included, so the same index means the same
      // sentence in each.
      sources.push_back(split_tokens(src));
      prefixes.push_back(split_tokens(pre));
    }

    TranslatorOptions topts;
    topts.compute_type = args.compute_type;
    topts.intra_threads = args.intra;
    topts.inter_threads = args.inter;
    const auto t0 = std::chrono::steady_clock::now();
    Translator translator(args.model, topts);
    const auto t1 = std::chrono::steady_clock::now();
    const bool bench = args.mode == "bench";
    translator.set_profiling(bench);

    std::string out;
    const auto t2 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < sources.size(); i += static_cast<std::size_t>(args.batch)) {
      // The last batch may be short: 10 sentences with --batch 4 run as 0-4, 4-8 and 8-10.
      const std::size_t end = std::min(sources.size(), i + static_cast<std::size_t>(args.batch));
      std::vector<std::vector<std::string>> src(sources.begin() + i, sources.begin() + end);
      std::vector<std::vector<std::string>> pre(prefixes.begin() + i, prefixes.begin() + end);
      // Once one line has a prefix, the whole prefix list is passed, with empty entries for lines
      // lacking one; otherwise the pointer is null.
      auto results = translator.translate_batch(src, args.topt, any_prefix ? &pre : nullptr);
      // Skips formatting and writing, so translate_s covers the translation and batch copying
      // only.
      if (bench) continue;
      for (const auto& r : results) {
        for (const auto& h : r.hypotheses) {
          for (std::size_t k = 0; k < h.tokens.size(); ++k) {
            if (k) out += ' ';
            out += h.tokens[k];
          }
          if (args.scores) {
            out += '\t';
            out += format_score(h.score);
          }
          out += '\n';
        }
      }
      // Written after each batch, so if a later batch throws, the earlier results have already
      // been handed to stdout.
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
    const auto t3 = std::chrono::steady_clock::now();
    if (bench) {
      const double load = std::chrono::duration<double>(t1 - t0).count();
      const double tr = std::chrono::duration<double>(t3 - t2).count();
      const auto st = translator.stats();
      std::printf("load_s: %.3f\n", load);
      std::printf("translate_s: %.3f\n", tr);
      std::printf("generated_tokens: %lld\n", st.generated_tokens);
      std::printf("generated_tokens_per_s: %.1f\n", tr > 0 ? static_cast<double>(st.generated_tokens) / tr : 0.0);
      // Read before the roofline measurements, whose 256 MiB buffer would otherwise raise the
      // peak.
      std::printf("peak_rss_mib: %.1f\n", peak_rss_mib());
      const auto [file_mib, anon_mib] = rss_file_anon_mib();
      std::printf("rss_file_mib: %.1f\nrss_anon_mib: %.1f\n", file_mib, anon_mib);
      std::printf("gemm_s: %.3f\n", st.gemm_seconds);
      std::printf("gemm_share: %.3f\n", tr > 0 ? st.gemm_seconds / tr : 0.0);
      std::printf("sentences: %zu\n", sources.size());
      std::printf("int8_path: %s\n", zemo::nmt::kernels::int8_path_name(zemo::nmt::kernels::int8_path()));
      std::printf("ops_isa: %s\n", zemo::nmt::ops::isa());
      if (args.roofline && st.decoder_steps > 0 && st.decoder_seconds > 0) {
        const double macs = static_cast<double>(st.decoder_macs), bytes = static_cast<double>(st.decoder_weight_bytes);
        const double peak = int8_peak_gmacs(), stream = stream_read_gbs();
        // The same multiply-adds over two times: 30e9 in 2 s of decoding, 1.5 s of it in GEMMs,
        // gives 15 and 20 GMAC/s.
        const double dec = 1e-9 * macs / st.decoder_seconds, dec_gemm = 1e-9 * macs / st.decoder_gemm_seconds;
        const double bw = 1e-9 * bytes / st.decoder_seconds;
        std::printf("decoder_step_ms: %.3f\n", 1e3 * st.decoder_seconds / st.decoder_steps);
        std::printf("decoder_gemm_share: %.3f\n", st.decoder_gemm_seconds / st.decoder_seconds);
        std::printf("decoder_macs_per_weight_byte: %.1f\n", macs / std::max(1.0, bytes));
        std::printf("int8_peak_gmacs: %.1f\n", peak);
        std::printf("decoder_gmacs: %.1f\n", dec);
        std::printf("decoder_gemm_gmacs: %.1f\n", dec_gemm);
        std::printf("decoder_share_of_int8_peak: %.3f\n", dec / peak);
        std::printf("stream_read_gbs: %.1f\n", stream);
        std::printf("decoder_weight_gbs: %.1f\n", bw);
        std::printf("decoder_share_of_stream_read: %.3f\n", bw / stream);
        // Per decoding step: each part of the work around the GEMMs, the
        // rest of the step outside them, and their share of step + search.
        const double per = 1e3 / st.decoder_steps;
        double parts = 0, in_step = 0;
        for (const auto& [name, sec] : st.parts) {
          std::printf("part_%s_ms: %.3f\n", name.c_str(), per * sec);
          parts += sec;
          // The "beam" part is counted outside decoder_seconds, so it is left out of what gets
          // subtracted from that time below.
          if (name != "beam") in_step += sec;
        }
        // Decoder time that neither the GEMMs nor a named part accounts for, held at 0 in case the
        // separately measured times add up to slightly more than the whole.
        const double rest = std::max(0.0, st.decoder_seconds - st.decoder_gemm_seconds - in_step);
        std::printf("part_other_ms: %.3f\n", per * rest);
        // parts - in_step is the beam time. With 10 s of decoding, 7 s in GEMMs, 2 s in other
        // parts and 1 s of beam, rest is 1, total is 11 and the share is (3 + 1) / 11 = 0.364.
        const double total = st.decoder_seconds + (parts - in_step);
        std::printf("outside_gemm_share: %.3f\n", (parts + rest) / total);
      }
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    // Exit code 1 marks a failure while reading, loading or translating, as opposed to 2 for a bad
    // command line.
    std::fprintf(stderr, "zemo-nmt: %s\n", e.what());
    return 1;
  }
  return 0;
}
