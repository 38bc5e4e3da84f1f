// The engine command line, run as a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/platform/utf8_path.h"
#include "common/sha256.h"
#include "tests/engine/zip_fixtures.h"
#include "tests/support/support.h"

using namespace zemo;
using namespace zemo::test;

namespace {

constexpr const char* kNoCommand = "请选择操作，或使用 --worker / --models";

class Cli : public ::testing::Test {
 protected:
  TempDir tmp;
  stdfs::path root = tmp / "store";

  ProcessResult zemo(std::vector<std::string> args, const std::string& input = "",
                     const char* name = "zemo-offline") {
    args.insert(args.begin(), zemo::test::program(name).string());
    RunOptions o;
    o.input = input;
    o.timeout_seconds = 60;
    o.env["HOME"] = tmp.path().string();  // never touch the real default store
    return run(args, o);
  }
  ProcessResult with_root(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--root", root.string()});
    return zemo(std::move(args), input);
  }
  stdfs::path package(const std::string& from, const std::string& to, const std::string& version = "1.0") {
    auto p = tmp / (from + "-" + to + ".argosmodel");
    write_zip(p, package_files(from, to, version));
    return p;
  }
};

// Weights of many megabytes of zeros: the archive stays small (so hashing it
// is quick) while its extraction takes a while.
std::vector<ZipFile> slow_package_files(const std::string& from, const std::string& to) {
  auto files = package_files(from, to);
  for (auto& f : files)
    if (f.name == "pkg/model/model.bin") f.data.assign(24u << 20, '\0');
  return files;
}

// The working folders directly in `root`.
std::vector<std::string> working_folders(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& name : list_dir(root))
    if (name.rfind(".install-", 0) == 0 || name.rfind(".fetch-", 0) == 0) out.push_back(name);
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST_F(Cli, NoCommandIsAUsageError) {
  auto r = zemo({});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(ends_with(r.err, std::string(kNoCommand) + "\n")) << r.err;
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
  // Global options alone are no command either.
  r = zemo({"--root", root.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(ends_with(r.err, std::string(kNoCommand) + "\n")) << r.err;
}

TEST_F(Cli, MalformedCommandLinesExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "list"},  {"list", "extra"},       {"frobnicate"},        {"remove", "en"},
      {"install"},          {"install", "a", "b"},   {"translate", "en"},   {"download", "en"},
      {"catalog", "x"},     {"--root"},              {"list", "--root", "x"}, {"install", "p", "--sha256"},
      {"remove", "en", "zh", "--bogus"}, {"--worker", "frobnicate"},
  };
  for (const auto& args : cases) {
    auto r = zemo(args);
    std::string shown;
    for (auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << shown << r.err;
  }
}

TEST_F(Cli, HelpNamesTheProgram) {
  auto r = zemo({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Zemo offline translation"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST_F(Cli, ListOnAnEmptyStoreCreatesTheRoot) {
  root = tmp / "a" / "b";
  auto r = with_root({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_TRUE(stdfs::is_directory(root));
}

TEST_F(Cli, WorkerModeIgnoresACommand) {
  auto r = with_root({"--worker", "list"});
  EXPECT_EQ(r.out.find("[]"), std::string::npos) << "list must not run: " << r.out;
}

TEST_F(Cli, RemoveEchoesItsArgumentsAsTyped) {
  auto r = with_root({"remove", "en", "zh"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"removed\": [\n    \"en\",\n    \"zh\"\n  ]\n}\n");

  ASSERT_EQ(with_root({"install", package("zh", "en").string()}).status, 0);
  ASSERT_TRUE(stdfs::is_directory(root / "zh_en"));
  r = with_root({"remove", "zh-Hans", "en"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"removed\": [\n    \"zh-Hans\",\n    \"en\"\n  ]\n}\n");
  EXPECT_FALSE(stdfs::exists(root / "zh_en"));
}

TEST_F(Cli, InstallAndListLayout) {
  auto path = package("en", "zh", "版本一");
  const std::string digest = sha256_file(path);
  auto r = with_root({"install", path.string(), "--sha256", digest});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"source\": \"en\",\n  \"target\": \"zh\",\n  \"sha256\": \"" + digest + "\"\n}\n");
  EXPECT_TRUE(r.err.empty());

  // Both entry points run the same command line; non-ASCII stays as is.
  for (const char* program : {"zemo-offline", "zemo-engine"}) {
    r = zemo({"--root", root.string(), "list"}, "", program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[\n  {\n    \"source\": \"en\",\n    \"target\": \"zh\",\n    \"version\": \"版本一\",\n"
                     "    \"path\": " + nlohmann::json(platform::path_to_utf8(root / "en_zh")).dump() +
                     "\n  }\n]\n");
  }
}

TEST_F(Cli, FailuresWriteOnlyTheMessage) {
  auto path = package("en", "zh");
  auto r = with_root({"install", "--sha256", std::string(64, 'a'), path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "模型 SHA-256 校验失败，未安装。\n");

  ASSERT_EQ(with_root({"install", path.string()}).status, 0);
  r = with_root({"install", path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "该语言对已安装；请先移除再安装新版本。\n");

  r = with_root({"remove", "auto", "zh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "请选择明确的原文和目标语言。\n");

  // Platform failures pass through with their own text, still one line.
  r = with_root({"install", (tmp / "absent.argosmodel").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(Cli, TranslateRefusesInvalidUtf8Input) {
  auto r = with_root({"translate", "en", "fr"}, "caf\xc3(\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "输入不是有效的 UTF-8 文本。\n");
}

TEST_F(Cli, InstallsKilledAtRandomMomentsLeaveNothingAfterTheNextInstall) {
  const stdfs::path path = tmp / "slow.argosmodel";
  write_zip(path, slow_package_files("en", "de"));
  const std::vector<std::string> install = {program("zemo-offline").string(), "--root", root.string(), "install",
                                            path.string()};
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(with_root({"install", path.string()}).status, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  stdfs::remove_all(root / "en_de");

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> moment(0, took.count());
  std::set<std::string> left;  // each folder a kill left, until the next run cleared it
  // Twenty kills, and more (up to sixty) while none has landed mid-install:
  // on a loaded machine starting a process can take longer than the timed
  // install did (Wine's especially), and the early kills all land before it.
  for (int i = 0; i < 20 || (left.empty() && i < 60); ++i) {
    Child run(install, {{"HOME", tmp.path().string()}});
    // The moment of the kill is the point of the test, not a wait.
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    run.stop(kSigKill, 5000);
    for (const auto& name : working_folders(root)) left.insert(name);
    stdfs::remove_all(root / "en_de");  // finished before the kill: out of the next one's way
  }
  // Most of an install's time is spent with its staging folder in place.
  EXPECT_GE(left.size(), 1u) << "seed " << seed << ": no kill landed mid-install";
  auto r = with_root({"install", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(list_dir(root), std::vector<std::string>{"en_de"}) << "seed " << seed << ", " << left.size() << " left";
}

TEST_F(Cli, AnInstallRunningInAnotherProcessKeepsItsFolder) {
  const stdfs::path slow = tmp / "slow.argosmodel";
  write_zip(slow, slow_package_files("en", "de"));
  const stdfs::path quick = package("fr", "en");
  for (int attempt = 0; attempt < 5; ++attempt) {
    Child held({program("zemo-offline").string(), "--root", root.string(), "install", slow.string()},
               {{"HOME", tmp.path().string()}});
    // Caught mid-way: stopped while its staging folder exists.
    std::vector<std::string> staging;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (staging.empty() && !stdfs::exists(root / "en_de") && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (stdfs::exists(root, ec)) staging = working_folders(root);
      if (staging.empty()) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (staging.empty()) {
      // Finished before we looked: try again.
      EXPECT_EQ(held.stop(0, 30000), 0);  // no signal: waits for its end
      stdfs::remove_all(root / "en_de");
      continue;
    }
    ASSERT_TRUE(held.pause());
    const stdfs::path live = root / staging.front();
    std::vector<std::string> inside = list_dir(live);
    // What a killed run left (nobody holds it), then another process's install.
    write_file(root / ".install-0000000000000000" / "pkg" / "model" / "model.bin", "weights");
    auto r = with_root({"install", quick.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(stdfs::exists(root / ".install-0000000000000000"));
    EXPECT_TRUE(stdfs::is_directory(live));
    EXPECT_EQ(list_dir(live), inside);
    // Let go, the held install finishes as if nothing had happened.
    ASSERT_TRUE(held.resume());
    std::string out = held.read_until("}", 30000);
    EXPECT_NE(out.find("\"target\": \"de\""), std::string::npos) << out;
    EXPECT_EQ(held.stop(0, 30000), 0);
    EXPECT_EQ(list_dir(root), (std::vector<std::string>{"en_de", "fr_en"}));
    return;
  }
  FAIL() << "never caught an install mid-way";
}
