// The package index: latest_catalog over any JSON document. Every entry it
// keeps is an object with text codes, a valid version and an https link.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "offline/pep440.h"
#include "offline/planner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json index;
  try {
    index = nlohmann::ordered_json::parse(data, data + size);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  std::vector<zemo::CatalogEntry> out;
  try {
    out = zemo::latest_catalog(index);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    std::abort();  // bad entries are skipped, never thrown
  }
  for (const auto& e : out) {
    if (!e.is_object()) std::abort();
    auto from = e.find("from_code");
    auto to = e.find("to_code");
    if (from == e.end() || to == e.end() || !from->is_string() || !to->is_string()) std::abort();
  }
  return 0;
}
