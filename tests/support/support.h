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
// The built program `name` in bin_dir(), with the system's executable
// suffix (".exe" on Windows).
stdfs::path program(const std::string& name);
extern const char* const kExeSuffix;
// Whether the system's file names compare without regard to case
// (Windows), so that its listings sort "Zed" after "custom".
extern const bool kNamesIgnoreCase;
// The running test program itself, to start again as a child.
stdfs::path self_program();

// Signal numbers as Child::stop takes them and as a status of 128 + signal
// reports them, the same on every system.
inline constexpr int kSigInt = 2;
inline constexpr int kSigKill = 9;
inline constexpr int kSigTerm = 15;

// The system facilities some tests need beyond what every system has.
enum class Facility {
  Signals,     // a signal sent to a running program (a polite stop, a pause)
  Symlinks,    // symbolic links made by an ordinary user
  NamedPipes,  // a FIFO in the file system
  Procfs,      // /proc
  Shell,       // /bin/sh
  Fork,        // fork() of a running test
  FileModes,   // POSIX permission bits (an unreadable file, a directory without write)
  NetworkGuard,  // a guard that refuses this program's own connections (zemo-netcheck)
};
// Why this system cannot give `f` to a test, or nullptr when it can.
const char* lacking(Facility f);
// Skips the current test when the system lacks `facility`, naming the reason.
#define ZEMO_REQUIRE(facility)                                                                  \
  do {                                                                                          \
    if (const char* zemo_lacking_ = ::zemo::test::lacking(::zemo::test::Facility::facility)) \
      GTEST_SKIP() << zemo_lacking_;                                                            \
  } while (0)

// `to` names the file `from` (read-only reference data): a symbolic link,
// or a writable copy where the system makes no links.
void link_or_copy(const stdfs::path& from, const stdfs::path& to);

// A named pipe (FIFO) at `p`; false where the system has none.
bool make_fifo(const stdfs::path& p);

// The process environment, as the programs a test starts inherit it.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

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
  // A `signal` of 0 only waits (then kills).
  int stop(int signal, int timeout_ms);
  // Suspends and resumes the whole process (SIGSTOP and SIGCONT on POSIX).
  bool pause();
  bool resume();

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
