/*
 * Runs the zemo-offline program as a separate process against a local HTTPS server and a temporary
 * store, then checks its exit status, both output streams and what is left on disk. zemo() starts
 * the program and waits for it; local_index() points chosen pairs of the public index at the
 * server, so tests register package and index routes before a download. The last two tests kill a
 * running download and follow what becomes of its hidden folder in later runs.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <thread>

#include "common/json_write.h"
#include "common/sha256.h"
#include "tests/download/server.h"

namespace zemo {
namespace {

using Json = nlohmann::ordered_json;
using test::HttpsServer;
namespace stdfs = std::filesystem;

class CliTest : public ::testing::Test {
 protected:
  // Blocks until the program ends or the timeout kills it; a killed run reports 128 plus the
  // signal number.
  test::ProcessResult zemo(std::vector<std::string> args, int timeout = 60) {
    std::vector<std::string> argv = {test::program("zemo-offline").string(), "--root", root.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions o;
    o.env = {{"ZEMO_INDEX_URL", server.url("/index.json")}, {"ZEMO_CA_BUNDLE", test::certificates().ca.string()}};
    o.timeout_seconds = timeout;
    return test::run(argv, o);
  }
  // The real public index, with the links of some pairs pointing here.
  std::string local_index(const std::map<std::string, std::string>& packages) {
    // Only the keys of `packages` are used here, so tests that serve no real package can map a
    // pair to empty text.
    Json index = Json::parse(test::read_file(test::shared_dir() / "argos" / "index.json"));
    for (auto& e : index) {
      std::string key = e["from_code"].get<std::string>() + "_" + e["to_code"].get<std::string>();
      // The key, such as "en_de", is also the last part of the route. Pairs not in the map keep
      // their public links, so a test must stick to the pairs it listed.
      if (packages.count(key)) e["links"] = Json::array({server.url("/pkg/" + key)});
    }
    return index.dump();
  }

  HttpsServer server;
  test::TempDir root;
};

TEST_F(CliTest, CatalogPrintsTheRawIndex) {
  std::string raw = test::read_file(test::shared_dir() / "argos" / "index.json");
  server.route("/index.json", HttpsServer::bytes(raw));
  auto r = zemo({"catalog"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The index is printed in the layout of dump_indented with one line end added, not as the bytes
  // that were served.
  EXPECT_EQ(r.out, json::dump_indented(Json::parse(raw)) + "\n");
  EXPECT_EQ(r.err, "");

  server.route("/index.json", HttpsServer::bytes("{not json"));
  r = zemo({"catalog"});
  EXPECT_EQ(r.status, 1);
  // Nothing goes to standard output on failure, so a caller that parses it never gets half a
  // document.
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
}

TEST_F(CliTest, DownloadMakesZhDeAvailableThroughEnglish) {
  std::map<std::string, std::string> packages = {{"zh_en", test::package_bytes("zh", "en")},
                                                 {"en_de", test::package_bytes("en", "de")}};
  for (auto& [k, v] : packages) server.route("/pkg/" + k, HttpsServer::bytes(v));
  server.route("/index.json", HttpsServer::bytes(local_index(packages)));

  auto r = zemo({"download", "zh", "de"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Packages are listed in the order of the route, zh to en before en to de, each with the digest
  // of the bytes served.
  EXPECT_EQ(r.out, "{\n  \"installed\": [\n    {\n      \"source\": \"zh\",\n      \"target\": \"en\",\n      \"sha256\": \"" +
                       sha256_hex(packages["zh_en"]) +
                       "\"\n    },\n    {\n      \"source\": \"en\",\n      \"target\": \"de\",\n      \"sha256\": \"" +
                       sha256_hex(packages["en_de"]) + "\"\n    }\n  ],\n  \"already_available\": false\n}\n");
  EXPECT_EQ(test::list_dir(root.path()), (std::vector<std::string>{"en_de", "zh_en"}));

  // Cleared so that the last check sees only the second run, which must find the installed
  // packages without even fetching the index.
  server.clear_log();
  r = zemo({"download", "zh-Hans", "de"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"installed\": [],\n  \"already_available\": true\n}\n");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(CliTest, DownloadFailuresPrintOnlyTheMessage) {
  // The entry only makes local_index() rewrite the link; the route answers with a redirect instead
  // of a package.
  std::map<std::string, std::string> packages = {{"en_de", ""}};
  server.route("/pkg/en_de", HttpsServer::redirect("http://127.0.0.1:9/en_de"));
  server.route("/index.json", HttpsServer::bytes(local_index(packages)));
  auto r = zemo({"download", "en", "de"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "下载重定向不是 HTTPS。\n");
  EXPECT_TRUE(test::list_dir(root.path()).empty());
}

TEST_F(CliTest, KilledDuringADownloadLeavesOnlyAHiddenFetchFolder) {
  std::map<std::string, std::string> packages = {{"en_de", ""}};
  server.route("/pkg/en_de", server.stall(5 << 20, 3 << 20));
  server.route("/index.json", HttpsServer::bytes(local_index(packages)));
  auto r = zemo({"download", "en", "de"}, 3);  // killed outright after 3 s
  // 137, the shell's convention for SIGKILL. That signal cannot be caught, so no clean-up code
  // runs and the folder has to be left.
  EXPECT_EQ(r.status, 128 + 9);
  auto left = test::list_dir(root.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".fetch-", 0), 0u) << left[0];
  auto inside = test::list_dir(root / left[0]);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].rfind(".download-", 0), 0u) << inside[0];

  r = zemo({"list"});
  EXPECT_EQ(r.status, 0);
  // The leftover folder does not count as an installed package.
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(CliTest, AFetchInUseSurvivesAnotherProcessAndGoesOnceItsProcessDies) {
  std::map<std::string, std::string> packages = {{"en_de", ""}};
  server.route("/pkg/en_de", server.stall(5 << 20, 1 << 20));
  server.route("/index.json", HttpsServer::bytes(local_index(packages)));
  // A Child runs in the background, whereas zemo() would wait for the end. Here a second process
  // has to work on the same root while the download is going on.
  test::Child fetch({test::program("zemo-offline").string(), "--root", root.path().string(), "download", "en", "de"},
                    {{"ZEMO_INDEX_URL", server.url("/index.json")}, {"ZEMO_CA_BUNDLE", test::certificates().ca.string()}});
  // Mid-download: its fetch folder holds a partial ".download-" file.
  stdfs::path live;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms until the partial file holds data, so the steps below meet a download that
  // is truly under way. The deadline keeps a failed start from hanging the test.
  while (live.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : stdfs::directory_iterator(root.path()))
      if (e.path().filename().string().rfind(".fetch-", 0) == 0)
        for (const auto& f : stdfs::directory_iterator(e.path()))
          if (f.path().filename().string().rfind(".download-", 0) == 0 && f.file_size() > 0) live = e.path();
    if (live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(live.empty()) << "the download never started";
  // What killed runs left: nobody holds these.
  test::write_file(root.path() / ".fetch-0000000000000000" / ".download-0000000000000000", "partial");
  // Nested on purpose: clearing such a folder has to remove a whole tree.
  test::write_file(root.path() / ".install-0000000000000000" / "pkg" / "model" / "model.bin", "weights");

  // Another process opens the store for a removal: the dead folders go, the
  // live one stays and its download goes on.
  auto r = zemo({"remove", "en", "de"});
  // Removing a pair that is not installed succeeds, and still clears the dead folders.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::list_dir(root.path()), (std::vector<std::string>{live.filename().string()}));
  EXPECT_EQ(test::list_dir(live).size(), 1u);

  // Killed outright, the process cannot tidy up. Its folder stays, but from now on nobody holds
  // it.
  EXPECT_EQ(fetch.stop(test::kSigKill, 5000), 128 + test::kSigKill);
  // Listing never clears anything; the next download does.
  r = zemo({"list"});
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_TRUE(stdfs::exists(live));
  // The same path now serves a whole package, so the next download can finish. Only en_de may
  // remain, with the abandoned folder and the new run's own work folder both gone.
  server.route("/pkg/en_de", HttpsServer::bytes(test::package_bytes("en", "de")));
  r = zemo({"download", "en", "de"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::list_dir(root.path()), (std::vector<std::string>{"en_de"}));
}

}  // namespace
}  // namespace zemo
