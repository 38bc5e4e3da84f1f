// Latency and throughput of zemo-langid --serve from a local client (a
// benchmark, not a test):
//   build/bin/zemo-langid-serve-bench PORT [SECONDS] [CONNECTIONS]
// The texts are 200 characters of held-out sentences of many languages.
// bench/langid/serve.sh starts a server and runs this against it.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string percent_encoded(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Texts of exactly 200 characters: sentences of one language run together.
std::vector<std::string> texts() {
  const std::string dir = std::string(ZEMO_SHARED_DIR) + "/langid/eval/sentences/";
  std::vector<std::string> out;
  for (const char* lang : {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "ru", "uk", "zh", "ja", "ko", "ar", "hi",
                           "tr", "sv", "fi", "el", "he", "vi", "th", "id", "cs"}) {
    std::ifstream in(dir + lang + ".txt");
    std::string run, line;
    while (std::getline(in, line)) {
      run += line + " ";
      if (zemo::utf8::length(run) >= 200) {
        out.emplace_back(zemo::utf8::prefix(run, 200));
        run.clear();
      }
    }
  }
  if (out.empty()) throw std::runtime_error("no texts under " + dir);
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zemo-langid-serve-bench PORT [SECONDS] [CONNECTIONS]\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const double seconds = argc > 2 ? std::stod(argv[2]) : 5.0;
  const int connections = argc > 3 ? std::stoi(argv[3]) : 8;
  const auto all = texts();
  std::vector<std::string> targets;
  for (const auto& t : all) targets.push_back("/detect?q=" + percent_encoded(t));

  // Latency: one connection, one request at a time.
  {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    // As curl and browsers do: without it the body of a POST waits for the
    // acknowledgement of its headers (40 ms on Linux).
    c.set_tcp_nodelay(true);
    for (int i = 0; i < 300; ++i) c.Get(targets[static_cast<std::size_t>(i) % targets.size()].c_str());
    for (const char* how : {"GET /detect?q=", "POST /detect"}) {
      std::vector<double> us;
      const bool post = how[0] == 'P';
      for (int i = 0; i < 5000; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) % all.size();
        const auto t0 = Clock::now();
        auto r = post ? c.Post("/detect", all[k], "text/plain; charset=utf-8") : c.Get(targets[k].c_str());
        const auto t1 = Clock::now();
        if (!r || r->status != 200) {
          std::fprintf(stderr, "request failed\n");
          return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      std::printf("latency, %s (200 characters, one connection, %zu requests): median %.0f us, p90 %.0f us, "
                  "p99 %.0f us\n",
                  how, us.size(), percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99));
    }
  }

  // Throughput: CONNECTIONS clients, each its own connection, as fast as answered.
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int k = 0; k < connections; ++k)
    clients.emplace_back([&, k] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      for (std::size_t i = static_cast<std::size_t>(k) * 7; !stop.load(); ++i) {
        auto r = c.Get(targets[i % targets.size()].c_str());
        if (r && r->status == 200) done.fetch_add(1);
        else failed.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("throughput, %d connections, %.1f s: %.0f requests/s (%ld answered, %ld failed)\n", connections,
              elapsed, static_cast<double>(done.load()) / elapsed, done.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}
