// Test support shared by every test executable: scratch directories, the
// shared reference data, and running built programs as real processes.
#pragma once

#include <cstdint>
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

// A program left running while the test talks to it through its standard
// streams. Destroyed while running, it is killed and reaped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  void write(const std::string& data);  // to its standard input
  void close_input();
  // Reads standard output (or error) until `stop` has appeared, the stream
  // ended or `timeout_ms` passed; returns all that stream gave so far.
  std::string read_until(const std::string& stop, int timeout_ms, bool from_stderr = false);
  // Sends `signal` and waits up to `timeout_ms` for the end (then SIGKILL);
  // returns the exit status, or 128 + the signal that ended it.
  int stop(int signal, int timeout_ms);

 private:
  int pid_ = -1;
  // Descriptors on POSIX; on Windows the pipes' and the process's handles.
  std::intptr_t in_ = -1, out_ = -1, err_ = -1, process_ = -1;
  std::string out_text_, err_text_;
  bool out_open_ = true, err_open_ = true;
};

void write_file(const stdfs::path& p, const std::string& content);
std::string read_file(const stdfs::path& p);

// Names of the entries directly inside `dir`, sorted.
std::vector<std::string> list_dir(const stdfs::path& dir);

}  // namespace zemo::test
