// The engine command line, run as a real process.
#include <gtest/gtest.h>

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
                     const char* program = "zemo-offline") {
    args.insert(args.begin(), (bin_dir() / program).string());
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
                     "    \"path\": \"" + (root / "en_zh").string() + "\"\n  }\n]\n");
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
