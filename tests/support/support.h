// Test support shared by every test executable: scratch directories, the
// shared reference data, and running built programs as real processes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zemo::test {

namespace stdfs = std::filesystem;

// A fresh directory under the system temporary directory, removed when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  stdfs::path path_;
};

// ../shared (read-only reference data).
stdfs::path shared_dir();
// build/bin, where the programs are.
stdfs::path bin_dir();
stdfs::path source_dir();

struct ProcessResult {
  int status = -1;       // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                              // written to standard input, then closed
  std::map<std::string, std::string> env;         // added to (or replacing in) the environment
  std::optional<stdfs::path> cwd;
  int timeout_seconds = 120;                      // killed with SIGKILL after this
};

// Runs argv[0] (a path) with the given arguments and collects its output.
ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

void write_file(const stdfs::path& p, const std::string& content);
std::string read_file(const stdfs::path& p);

// Names of the entries directly inside `dir`, sorted.
std::vector<std::string> list_dir(const stdfs::path& dir);

}  // namespace zemo::test
