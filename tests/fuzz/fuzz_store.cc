// Package archives of any shape through install_package on a scratch store.
// After every input the store is as it was (empty) unless the install
// succeeded, and then it holds exactly the one complete package.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "offline/engine.h"
#include "offline/store.h"
#include "tests/fuzz/fuzz_support.h"

namespace stdfs = std::filesystem;

namespace {

std::size_t entries(const stdfs::path& dir) {
  std::size_t n = 0;
  for (auto it = stdfs::directory_iterator(dir); it != stdfs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zemo::ZemoEngine engine(zemo::fuzz::scratch_dir() / "store");
  static const stdfs::path archive = zemo::fuzz::scratch_dir() / "package.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  bool installed = false;
  zemo::InstallResult result;
  try {
    result = engine.install_package(archive);
    installed = true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  if (zemo::fuzz::has_entry_with_prefix(engine.root, ".install-")) std::abort();
  if (!installed) {
    if (entries(engine.root) != 0) std::abort();  // a failed install leaves nothing
    return 0;
  }
  // A package that arrived is whole.
  const stdfs::path dir = engine.root / (result.source + "_" + result.target);
  if (entries(engine.root) != 1 || !stdfs::is_regular_file(dir / "model" / "model.bin") ||
      !stdfs::is_regular_file(dir / "metadata.json") || !stdfs::is_regular_file(dir / zemo::INTEGRITY_FILE))
    std::abort();
  engine.remove_package(result.source, result.target);
  if (entries(engine.root) != 0) std::abort();
  return 0;
}
