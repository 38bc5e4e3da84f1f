// Measures, in one fresh process: the cost of loading the pinyin data (first
// use, page faults included), resident memory, and the time to read a text
// (given as a file) with the converter alone and through make().
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/utf8.h"
#include "desktop/core/pinyin.h"
#include "desktop/core/reading.h"

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pinyin_speed TEXT_FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  long rss0 = rss_kib();
  auto t0 = std::chrono::steady_clock::now();
  zemo::desktop::pinyin::load();
  // Touch every character's and phrase's data once so the pages are in.
  std::size_t sink = zemo::desktop::pinyin::convert(text).size();
  double load_ms = ms_since(t0);
  long rss1 = rss_kib();

  // First to_simplified: opening OpenCC and reading its dictionaries.
  t0 = std::chrono::steady_clock::now();
  sink += zemo::desktop::to_simplified("體").size();
  double opencc_ms = ms_since(t0);

  const int runs = 200;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) sink += zemo::desktop::pinyin::convert(text).size();
  double convert_ms = ms_since(t0) / runs;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) sink += zemo::desktop::make(text).pinyin().size();
  double make_ms = ms_since(t0) / runs;
  std::printf("characters %zu\nfirst use (load + one pass) %.2f ms\nfirst to_simplified (OpenCC open) %.2f ms\nconvert %.3f ms\nmake (with to_simplified) %.3f ms\n"
              "resident before %ld KiB, after load %ld KiB, at end %ld KiB\n",
              zemo::utf8::length(text), load_ms, opencc_ms, convert_ms, make_ms, rss0, rss1, rss_kib());
  return sink == 0;
}
