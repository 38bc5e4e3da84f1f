// What the isolated client costs over calling the engine in process, with a
// model loaded: the same sentence translated N times both ways, in one run.
//   build/bin/zemo-bench-client [N]
// Uses the en→fr toy model of the shared fixtures, set up as a store package
// in a scratch directory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "offline/client.h"
#include "offline/engine.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  stdfs::path fixture = stdfs::path(ZEMO_SHARED_DIR) / "ct2/fixtures/toy-enfr-int8/model";
  stdfs::path root = stdfs::temp_directory_path() / ("zemo-bench-client-" + std::to_string(::getpid()));
  stdfs::path pkg = root / "en_fr";
  stdfs::create_directories(pkg / "model");
  for (const char* f : {"config.json", "model.bin", "shared_vocabulary.json"})
    stdfs::copy_file(fixture / f, pkg / "model" / f);
  stdfs::copy_file(fixture / "sentencepiece.model", pkg / "sentencepiece.model");
  std::ofstream(pkg / "metadata.json") << R"({"from_code": "en", "to_code": "fr", "package_version": "1.0"})";

  const std::string text = "Hello, how are you?";
  zemo::ZemoEngine engine(root);
  auto t0 = Clock::now();
  std::string first = engine.translate(text, "en", "fr");
  double engine_first = ms_since(t0);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) engine.translate(text, "en", "fr");
  double engine_each = ms_since(t0) / n;

  zemo::InferenceClient client(root.string(), stdfs::path(ZEMO_BIN_DIR) / "zemo-offline");
  t0 = Clock::now();
  auto r = client.translate(text, "en", "fr");
  double client_first = ms_since(t0);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) client.translate(text, "en", "fr");
  double client_each = ms_since(t0) / n;
  // The pipe alone: a request that needs no model (source equals target).
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) engine.translate(text, "en", "en");
  double engine_echo = ms_since(t0) / n;
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) client.translate(text, "en", "en");
  double client_echo = ms_since(t0) / n;
  client.close();

  std::printf("translation: %s\n", first.c_str());
  std::printf("same_result: %s\n", r["translation"] == first ? "yes" : "no");
  std::printf("requests: %d\n", n);
  std::printf("engine_first_ms: %.3f\n", engine_first);
  std::printf("engine_each_ms: %.3f\n", engine_each);
  std::printf("client_first_ms: %.3f   (child start, engine, model load)\n", client_first);
  std::printf("client_each_ms: %.3f\n", client_each);
  std::printf("client_overhead_ms: %.3f\n", client_each - engine_each);
  std::printf("no_model_engine_ms: %.4f\n", engine_echo);
  std::printf("no_model_client_ms: %.4f   (the round trip through the pipe alone)\n", client_echo);
  stdfs::remove_all(root);
  return r["translation"] == first ? 0 : 1;
}
