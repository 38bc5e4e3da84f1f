// Downloads through the worker: progress events before the result, and
// termination in the middle of a download leaving nothing behind.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/download/server.h"
#include "tests/support/support.h"

using namespace zemo;
using namespace zemo::test;

namespace {

// A package index with a single entry, whose link leads back to the same local server. array() is
// called by name because bare braces around one json value may be read as a copy of it.
std::string index_for(const HttpsServer& server, const std::string& from, const std::string& to) {
  nlohmann::ordered_json e = {{"from_code", from},
                              {"to_code", to},
                              {"package_version", "1.0"},
                              {"links", {server.url("/pkg/" + from + "_" + to + ".argosmodel")}}};
  return nlohmann::ordered_json::array({e}).dump();
}

// Paths below the store whose name starts with one of the temporary prefixes; rfind with position
// 0 matches only at the start. Both tests expect none once the worker has ended.
std::vector<std::string> store_leftovers(const stdfs::path& root) {
  std::vector<std::string> v;
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    auto name = e.path().filename().string();
    if (name.rfind(".download-", 0) == 0 || name.rfind(".fetch-", 0) == 0 || name.rfind(".install-", 0) == 0)
      v.push_back(e.path().string());
  }
  return v;
}

}  // namespace

TEST(WorkerDownload, ProgressEventsComeBeforeTheResult) {
  HttpsServer server;
  server.route("/index.json", HttpsServer::bytes(index_for(server, "en", "de")));
  server.route("/pkg/en_de.argosmodel", HttpsServer::bytes(package_bytes("en", "de")));
  TempDir store;
  RunOptions o;
  // The worker is a separate process, so the environment is how it learns of the test server's
  // index and the certificate authority that signed for it.
  o.env = {{"ZEMO_INDEX_URL", server.url("/index.json")}, {"ZEMO_CA_BUNDLE", certificates().ca.string()}};
  o.input = "{\"id\": 9, \"op\": \"download\", \"source\": \"en\", \"target\": \"de\"}\n"
            "{\"id\": 10, \"op\": \"list\"}\n";
  auto r = run({program("zemo-offline").string(), "--root", store.path().string(), "--worker"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::ordered_json> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto nl = r.out.find('\n', start);
    lines.push_back(nlohmann::ordered_json::parse(r.out.substr(start, nl - start)));
    start = nl + 1;
  }
  // At least one progress event, then the download's result, then the answer to list. This must
  // hold before the loop below, which relies on the last two lines being answers.
  ASSERT_GE(lines.size(), 3u) << r.out;
  std::size_t i = 0;
  // Stops two lines before the end and leaves i at the download's result. With five lines, 0 to 2
  // are progress events, 3 is the result and 4 the list.
  for (; i + 2 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].dump(), nlohmann::ordered_json::parse(lines[i].dump()).dump());
    EXPECT_EQ(lines[i]["id"], 9);
    EXPECT_EQ(lines[i]["event"], "progress");
    EXPECT_EQ(lines[i]["progress"]["source"], "en");
    EXPECT_EQ(lines[i]["progress"]["target"], "de");
    std::vector<std::string> keys;
    for (auto it = lines[i]["progress"].begin(); it != lines[i]["progress"].end(); ++it) keys.push_back(it.key());
    // ordered_json keeps the keys as they were written, so this pins their order as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "bytes", "total"}));
  }
  EXPECT_EQ(lines[i]["id"], 9);
  EXPECT_EQ(lines[i]["result"]["already_available"], false);
  ASSERT_EQ(lines[i]["result"]["installed"].size(), 1u);
  EXPECT_EQ(lines[i]["result"]["installed"][0]["source"], "en");
  // The second request was already waiting in the input during the download; its answer still
  // comes last.
  EXPECT_EQ(lines[i + 1]["id"], 10);
  EXPECT_EQ(lines[i + 1]["result"][0]["path"], (store.path() / "en_de").string());
  // A finished install must have removed or renamed all its temporary files.
  EXPECT_TRUE(store_leftovers(store.path()).empty());
}

TEST(WorkerDownload, TerminationDuringADownloadExitsCleanly) {
  ZEMO_REQUIRE(Signals);
  HttpsServer server;
  server.route("/index.json", HttpsServer::bytes(index_for(server, "en", "de")));
  server.route("/pkg/en_de.argosmodel", server.stall(50'000'000, 3 << 20));
  TempDir store;

  // The worker is kept as a running child here, because the test has to signal it in the middle of
  // a request.
  Child worker({program("zemo-offline").string(), "--root", store.path().string(), "--worker"},
               {{"ZEMO_INDEX_URL", server.url("/index.json")}, {"ZEMO_CA_BUNDLE", certificates().ca.string()}});
  worker.write("{\"id\": 1, \"op\": \"download\", \"source\": \"en\", \"target\": \"de\"}\n");

  // Wait until the partial download is on disk.
  bool downloading = false;
  // Looks for up to 500 × 20 ms, about ten seconds. A size above zero shows that data has arrived
  // and not merely that the file was created.
  for (int i = 0; i < 500 && !downloading; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& e : stdfs::recursive_directory_iterator(store.path()))
      if (e.path().filename().string().rfind(".download-", 0) == 0 && e.file_size() > 0) downloading = true;
  }
  ASSERT_TRUE(downloading);
  auto t0 = std::chrono::steady_clock::now();
  // The signal is sent while the input is still open, so the exit cannot come from the end of
  // input. Status 0 means that the worker handled the signal and left normally.
  EXPECT_EQ(worker.stop(kSigTerm, 20000), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Stricter than the 20 seconds allowed to stop(): the worker may not sit out the unfinished
  // transfer.
  EXPECT_LT(took, 5.0);
  worker.close_input();
  const std::string output = worker.read_until("\0", 5000);
  // Progress events only: the abandoned request gets no answer.
  EXPECT_EQ(output.find("\"result\""), std::string::npos) << output;
  EXPECT_EQ(output.find("\"error\""), std::string::npos) << output;
  // Neither temporary files nor a half-installed package may remain, or a later run would find
  // them in the store.
  EXPECT_TRUE(store_leftovers(store.path()).empty());
  EXPECT_FALSE(stdfs::exists(store.path() / "en_de"));
}
