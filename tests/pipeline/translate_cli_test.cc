// `zemo-offline translate` and `zemo-netcheck` as real processes over store
// directories built from the reference models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "tests/pipeline/packages.h"

namespace zemo {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

test::ProcessResult translate(const stdfs::path& root, const std::string& input, const std::string& source,
                              const std::string& target) {
  test::RunOptions o;
  o.input = input;
  return test::run({test::program("zemo-offline").string(), "--root", root.string(), "translate", source, target},
                   o);
}

std::string translation_of(const test::ProcessResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return "";
  return nlohmann::json::parse(r.out).at("translation").get<std::string>();
}

class TranslateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_package(dir_.path(), "en", "fr");
    test::PackageOptions s01;
    s01.fixture = "s01-prenorm-relu-shared-f32";
    test::make_package(dir_.path(), "en", "de", s01);
    test::make_package(dir_.path(), "de", "fr");
  }
  test::TempDir dir_;
};

TEST_F(TranslateCli, WritesTheTranslationObject) {
  auto r = translate(dir_.path(), "The book is on the table.", "en", "fr");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"translation\": \"Le livre est sur la table.\"\n}\n");
  EXPECT_EQ(r.err, "");
}

// The desktop's worker holds the pair's model while the command line removes
// the pair and puts it back (an upgrade): the removal succeeds and leaves
// nothing of the package in sight, the worker answers with an error instead
// of translating from a package that is gone, and translates again once the
// pair is back; what it still had open is cleared after it ends.
TEST_F(TranslateCli, APairLoadedByTheWorkerIsRemovedAndInstalledAgain) {
  stdfs::remove_all(dir_.path() / "de_fr");  // no pivot route to fall back on
  test::Child worker({test::program("zemo-offline").string(), "--root", dir_.path().string(), "--worker"});
  // Answers come in order, one line each: the answer to a list request sent
  // behind it marks the end of the line wanted.
  auto ask = [&](int id, const std::string& request) {
    const std::string mark = "{\"id\": " + std::to_string(id) + ", ";
    const std::string after = "{\"id\": " + std::to_string(id + 100) + ", ";
    worker.write(mark + request + "}\n" + after + "\"op\": \"list\"}\n");
    const std::string out = worker.read_until(after, 60000);
    const auto at = out.find(mark), end = out.find(after);
    EXPECT_TRUE(at != std::string::npos && end != std::string::npos) << "no answer to " << request << ": " << out;
    if (at == std::string::npos || end == std::string::npos) return nlohmann::json::object();
    return nlohmann::json::parse(out.substr(at, end - at));
  };
  const std::string translate_request =
      R"("op": "translate", "text": "The book is on the table.", "source": "en", "target": "fr")";
  auto answer = ask(1, translate_request);
  ASSERT_EQ(answer["result"]["translation"], "Le livre est sur la table.") << answer.dump();

  auto removal = test::run({test::program("zemo-offline").string(), "--root", dir_.path().string(), "remove", "en", "fr"});
  EXPECT_EQ(removal.status, 0) << removal.err;
  EXPECT_FALSE(stdfs::exists(dir_.path() / "en_fr"));
  answer = ask(2, translate_request);
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  answer = ask(3, R"("op": "list")");
  EXPECT_EQ(answer["result"].size(), 1u) << answer.dump();  // en_de

  test::make_package(dir_.path(), "en", "fr");
  answer = ask(4, translate_request);
  EXPECT_EQ(answer["result"]["translation"], "Le livre est sur la table.") << answer.dump();
  worker.close_input();
  EXPECT_EQ(worker.stop(0, 30000), 0);

  removal = test::run({test::program("zemo-offline").string(), "--root", dir_.path().string(), "remove", "en", "fr"});
  EXPECT_EQ(removal.status, 0) << removal.err;
  EXPECT_EQ(test::list_dir(dir_.path()), std::vector<std::string>{"en_de"});
}

TEST_F(TranslateCli, ParagraphsAndTheFinalLineFeed) {
  const std::string s = "The book is on the table.";
  EXPECT_EQ(translation_of(translate(dir_.path(), s + "\n\n  \n" + s + "\n", "en", "fr")),
            "Le livre est sur la table.\n\n  \nLe livre est sur la table.\n");
  EXPECT_EQ(translation_of(translate(dir_.path(), s + " " + s, "en", "fr")),
            "Le livre est sur la table. Le livre est sur la table.");
}

TEST_F(TranslateCli, PivotRoute) {
  auto r = translate(dir_.path(), "The book is on the table.", "en", "fr");
  // en→fr is direct; remove it and the route goes through de.
  stdfs::remove_all(dir_.path() / "en_fr");
  std::string pivot = translation_of(translate(dir_.path(), "The book is on the table.", "en", "fr"));
  EXPECT_FALSE(pivot.empty());
  EXPECT_NE(pivot, translation_of(r));
}

TEST_F(TranslateCli, NoModelNeededForTheSameLanguage) {
  test::TempDir empty;
  EXPECT_EQ(translation_of(translate(empty.path(), "Hello", "en", "en")), "Hello");
  std::string max(6000, 'a');
  EXPECT_EQ(translation_of(translate(empty.path(), max, "en", "en")), max);
}

TEST_F(TranslateCli, BadInput) {
  struct Case {
    std::string input;
    std::string source;
    std::string target;
    std::string message;
  } cases[] = {
      {"", "en", "fr", "请输入需要翻译的文字。"},
      {"  \n \n", "en", "fr", "请输入需要翻译的文字。"},
      {std::string(6001, 'a'), "en", "fr", "一次最多翻译 6,000 个字符。"},
      {"caf\xc3", "en", "fr", "输入不是有效的 UTF-8 文本。"},
      {"Hello", "auto", "zh", "请选择明确的原文和目标语言。"},
      {"Hello", "en", "auto", "请选择明确的原文和目标语言。"},
      {"", "auto", "zh", "请选择明确的原文和目标语言。"},  // refused before the input is looked at
  };
  for (const auto& c : cases) {
    auto r = translate(dir_.path(), c.input, c.source, c.target);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
  }
}

TEST_F(TranslateCli, BrokenPackages) {
  // A model the runtime cannot load: its error, status 1, nothing written.
  auto bad = test::make_package(dir_.path(), "en", "es");
  stdfs::remove(bad / "model" / "model.bin");
  test::write_file(bad / "model" / "model.bin", "not a model");
  auto r = translate(dir_.path(), "Hello.", "en", "es");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());

  // Neither tokenizer model: the file system's error about bpe.model.
  auto none = test::make_package(dir_.path(), "en", "it");
  stdfs::remove(none / "sentencepiece.model");
  r = translate(dir_.path(), "Hello.", "en", "it");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("bpe.model"));

  // Malformed BPE codes: the two lines and status 1.
  auto codes = test::make_bpe_package(dir_.path(), "en", "nl", "#version: 0.2\nt h\nth e</w>\nbroken\n", {}, {});
  r = translate(dir_.path(), "Hello.", "en", "nl");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: invalid line 4 in BPE codes file: broken\n"
            "The line should exist of exactly two subword units, separated by whitespace\n");
}

TEST_F(TranslateCli, NetworkIsolationCheck) {
  auto r = test::run({test::program("zemo-netcheck").string(), "--root", dir_.path().string()});
  if (const char* lacking = test::lacking(test::Facility::NetworkGuard)) {
    // Without a guard the check refuses to run rather than pass unguarded.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "the network guard could not be installed\n");
    EXPECT_EQ(r.out, "");
    GTEST_SKIP() << lacking;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  std::regex line1(R"(^Hello, how are you\? → .+ \([0-9]+\.[0-9]{2}s\)\n)");
  std::regex line2(R"(\nThe book is on the table\. → Le livre est sur la table\. \([0-9]+\.[0-9]{2}s\)\n$)");
  EXPECT_TRUE(std::regex_search(r.out, line1)) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, line2)) << r.out;

  // Without a route the check fails.
  test::TempDir empty;
  auto e = test::run({test::program("zemo-netcheck").string(), "--root", empty.path().string()});
  EXPECT_NE(e.status, 0);
  EXPECT_EQ(e.out, "");
}

}  // namespace
}  // namespace zemo
