// Serves one file over HTTPS on 127.0.0.1 for the download benchmark.
// Prints "<url> <ca bundle>" on one line, then serves until standard input
// closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/download/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  zemo::test::HttpsServer server;
  server.route("/package.argosmodel", zemo::test::HttpsServer::file(argv[1]));
  std::cout << server.url("/package.argosmodel") << " " << zemo::test::certificates().ca.string() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
