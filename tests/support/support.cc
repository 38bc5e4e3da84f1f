/*
 * Covers the file system side of the tests with std::filesystem and streams, leaving processes to
 * the per-system code. A TempDir claims a new directory in its constructor and deletes the whole
 * tree in its destructor, where errors go into error codes so that cleanup does not throw. The
 * free functions work on paths the caller passes in and throw when a read, write or copy fails.
 */
#include "tests/support/support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zemo::test {

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false without an error when the name is already taken, so a collision
  // just draws another random name.
  for (int i = 0; i < 100; ++i) {
    auto p = stdfs::temp_directory_path() / ("zemo-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (stdfs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = stdfs::recursive_directory_iterator(path_, ec); !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment descends into this directory, which needs the permissions added
    // here. Symlinks are skipped because permissions() would follow them to their target.
    std::error_code ec2;
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec2);
  }
  // The walk yields only entries beneath path_, so the root needs its own call.
  stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  stdfs::remove_all(path_, ec);
}

stdfs::path shared_dir() {
  // A variable set to an empty string counts as unset.
  if (const char* e = std::getenv("ZEMO_SHARED_DIR"); e && *e) return e;
  return ZEMO_SHARED_DIR;
}
stdfs::path bin_dir() { return ZEMO_BIN_DIR; }
stdfs::path program(const std::string& name) { return bin_dir() / (name + kExeSuffix); }
stdfs::path source_dir() { return ZEMO_SOURCE_DIR; }

void link_or_copy(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::create_symlink(from, to, ec);
  if (ec) {
    // Where links are not available (Windows): a copy that tests may change
    // or remove like their own files, even of read-only reference data.
    stdfs::copy_file(from, to);
    stdfs::permissions(to, stdfs::perms::owner_write, stdfs::perm_options::add);
  }
}

void write_file(const stdfs::path& p, const std::string& content) {
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zemo::test
