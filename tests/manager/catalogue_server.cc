// The local HTTPS catalogue for the manager's end-to-end run: English →
// German and German → French as real archives, English → Spanish a download
// that stalls after its first megabyte. Also writes the archives to import.
//   manager_catalogue_server DIR
// prints one JSON line (index address, authority, archives) and serves
// until its standard input ends, at most five minutes.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/download/server.h"
#include "tests/pipeline/packages.h"

using namespace zemo::test;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manager_catalogue_server DIR\n");
    return 2;
  }
  stdfs::path dir = argv[1];
  auto model = fixture_model("toy-enfr-int8");
  std::vector<std::pair<std::string, std::string>> toy = {
      {"en_fr/", ""},
      {"en_fr/model/", ""},
      {"en_fr/metadata.json", R"({"package_version": "1.0", "from_code": "en", "to_code": "fr"})"},
      {"en_fr/sentencepiece.model", read_file(model / "sentencepiece.model")},
  };
  for (const char* f : {"config.json", "model.bin", "shared_vocabulary.json"})
    toy.push_back({std::string("en_fr/model/") + f, read_file(model / f)});
  write_zip(dir / "en_fr.argosmodel", toy);
  write_zip(dir / "hostile.argosmodel", {{"en_fr/metadata.json", R"({"from_code": "en", "to_code": "fr"})"},
                                         {"en_fr/model/model.bin", "w"},
                                         {"en_fr/sentencepiece.model", "s"},
                                         {"en_fr/../../escaped", "x"}});

  HttpsServer server;
  server.route("/en_de", HttpsServer::bytes(package_bytes("en", "de", "1.2")));
  server.route("/de_fr", HttpsServer::bytes(package_bytes("de", "fr", "1.0")));
  server.route("/en_es", server.stall(3u << 20, (1u << 20) + 4096));
  auto entry = [&](const char* from, const char* from_name, const char* to, const char* to_name, const char* version) {
    return nlohmann::json{{"from_code", from}, {"from_name", from_name}, {"to_code", to}, {"to_name", to_name},
                          {"package_version", version},
                          {"links", {server.url(std::string("/") + from + "_" + to)}}};
  };
  nlohmann::json index = nlohmann::json::array({entry("en", "English", "de", "German", "1.2"),
                                                entry("de", "German", "fr", "French", "1.0"),
                                                entry("en", "English", "es", "Spanish", "1.0")});
  server.route("/index.json", HttpsServer::bytes(index.dump()));

  nlohmann::json ready = {{"index", server.url("/index.json")},
                          {"ca", certificates().ca.string()},
                          {"toy", (dir / "en_fr.argosmodel").string()},
                          {"hostile", (dir / "hostile.argosmodel").string()}};
  std::cout << ready.dump() << std::endl;

  // Ends with its reader, or by itself.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::_Exit(3);
  }).detach();
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
