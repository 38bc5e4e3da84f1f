// A child program for the inference client's tests: the product's serving
// loop, with one deliberately slow request ("__slow__") that the product
// itself never has. "parent ROOT" mode starts a client, makes one request,
// prints the child's pid and exits without closing the client. "serve ROOT"
// mode translates through a client over its own program (the default
// child), prints the child's pid, and for each line of standard input starts
// a fresh client and child, translates the line and prints the result and
// where the program thinks it lives.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "common/platform/self.h"

#include "offline/client.h"
#include "offline/dispatch.h"

namespace {

nlohmann::ordered_json slow_or_dispatch(zemo::ZemoEngine& engine, const nlohmann::ordered_json& req) {
  if (req.value("text", "") == "__slow__") std::this_thread::sleep_for(std::chrono::seconds(60));
  return zemo::dispatch(engine, req);
}

}  // namespace

int main(int argc, char** argv) {
  int rc = zemo::run_inference_child_with_handler(argc, argv, slow_or_dispatch);
  if (rc >= 0) return rc;
  if (argc == 3 && std::strcmp(argv[1], "parent") == 0) {
    zemo::InferenceClient client(argv[2], "/proc/self/exe");
    client.translate("Hello", "en", "en");
    std::printf("%ld\n", client.child_pid());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
    zemo::InferenceClient client(argv[2]);
    client.translate("before", "en", "en");
    std::cout << "ready " << client.child_pid() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string out;
      try {
        zemo::InferenceClient fresh(argv[2]);
        out = fresh.translate(line, "en", "en")["translation"].get<std::string>();
      } catch (const std::exception& e) {
        out = std::string("error: ") + e.what();
      }
      std::cout << "after " << out << "|" << zemo::platform::executable_path().string() << std::endl;
    }
    return 0;
  }
  return 2;
}
