// Downloads one address with the engine's verified download and prints the
// digest, so that the benchmark can compare it with other clients.
#include <cstdio>
#include <exception>

#include "offline/catalog.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DEST\n", argv[0]);
    return 2;
  }
  try {
    std::printf("%s\n", zemo::download(argv[1], argv[2]).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
