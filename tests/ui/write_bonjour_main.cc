// Writes the "Bonjour" package into a store, for checks that run an
// installed program against a model root: zemo-test-bonjour STORE
#include <cstdio>
#include <exception>

#include "tests/ui/bonjour_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zemo-test-bonjour STORE\n");
    return 2;
  }
  try {
    zemo::desktop::test::write_bonjour_package(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zemo-test-bonjour: %s\n", e.what());
    return 1;
  }
  return 0;
}
