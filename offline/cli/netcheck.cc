// zemo-netcheck [--root DIR]: translates two fixed English sentences into
// French with every network connection attempt of the process refused, to
// show that inference works offline.
//
// The guard (common/platform/network_guard.h) interposes socket() and
// connect() for every family but AF_UNIX, which this executable exports so
// that calls from the libraries land there too, and on Linux adds a seccomp
// filter in the kernel. Windows has no such guard: the check refuses.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "common/platform/network_guard.h"
#include "offline/engine.h"
#include "common/platform/self.h"

namespace {

constexpr const char* kForbidden = "Network forbidden during inference";

int usage() {
  std::cerr << "usage: zemo-netcheck [--root DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zemo::platform::binary_standard_streams();
  std::optional<std::filesystem::path> root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = std::filesystem::path(argv[++i]);
    } else if (a.rfind("--root=", 0) == 0) {
      root = std::filesystem::path(a.substr(7));
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: zemo-netcheck [--root DIR]\n\nTranslate two sentences en->fr with the network forbidden.\n";
      return 0;
    } else {
      return usage();
    }
  }

  if (!zemo::platform::install_network_guard()) {
    std::cerr << "the network guard could not be installed\n";
    return 1;
  }

  try {
    zemo::ZemoEngine engine(root);
    for (const char* sentence : {"Hello, how are you?", "The book is on the table."}) {
      auto start = std::chrono::steady_clock::now();
      std::string out = engine.translate(sentence, "en", "fr");
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%.2f", secs);
      std::cout << sentence << " → " << out << " (" << elapsed << "s)" << std::endl;
      if (zemo::platform::refused_network_attempts() > 0) throw std::runtime_error(kForbidden);
      if (out.empty() || out == sentence) {
        std::cerr << "no translation for: " << sentence << "\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
