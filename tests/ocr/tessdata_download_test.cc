// Further recogniser languages fetched over HTTPS (a local server with its
// own authority), checked in the recognition child and placed atomically;
// every failure leaves the data folder as it was.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/core/ocr_text.h"
#include "desktop/ocr/recognizer.h"
#include "desktop/ocr/screen_reader.h"
#include "desktop/ocr/tessdata_download.h"
#include "desktop/platform/screen_capture.h"
#include "offline/codes.h"
#include "render.h"
#include "tests/download/server.h"

namespace zemo::desktop {
namespace {

using test::HttpsServer;
using test::list_dir;
using test::TempDir;

// The system's data of a language for the server to serve.
std::filesystem::path system_data(const std::string& name) {
  // An empty path stands for data that is not installed; SetUp tests for it.
  auto dir = pick_tessdata(tessdata_candidates());
  if (!dir || !std::filesystem::is_regular_file(*dir / (name + ".traineddata"))) return {};
  return *dir / (name + ".traineddata");
}

// Gives each test a local HTTPS server, an empty store to download into and a shipped folder
// holding only English. The program finds the server and its authority through two environment
// variables, set for as long as the fixture lives.
class TessdataDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fra = system_data("fra");
    eng = system_data("eng");
    // A skip in SetUp also keeps the test's body from running, so the tests may rely on both
    // files.
    if (fra.empty() || eng.empty()) GTEST_SKIP() << "needs the system's eng and fra data (tesseract-ocr-eng, -fra)";
    std::filesystem::create_directories(shipped.path());
    std::filesystem::copy_file(eng, shipped.path() / "eng.traineddata");
  }
  TessdataDownload how() {
    TessdataDownload d;
    // The folder is named but not created, so a test can see whether the download made it.
    d.folder = store.path() / "tessdata";
    d.seed_from = {shipped.path()};
    // The real check, which loads the data, so a file that arrives complete but is no model is
    // refused as well.
    d.check = [](const std::filesystem::path& dir, const std::string& name) { check_tessdata_loads(dir, name); };
    return d;
  }
  // What a failed download must leave: the folder as it was.
  void expect_left_alone(const std::vector<std::string>& before) {
    std::error_code ec;
    if (!std::filesystem::exists(store.path() / "tessdata", ec)) {
      // No folder is right only when there was none before; a folder with data that vanished fails
      // here.
      EXPECT_TRUE(before.empty());
      return;
    }
    EXPECT_EQ(list_dir(store.path() / "tessdata"), before);
  }

  std::filesystem::path fra, eng;
  test::ScopedEnv ca{"ZEMO_CA_BUNDLE", test::certificates().ca.string()};
  HttpsServer server;
  // Needs the server's address, so it must stay declared after server: members are built in the
  // order of their declaration and destroyed in reverse.
  test::ScopedEnv base{"ZEMO_TESSDATA_URL", server.url("/tessdata/")};
  TempDir store, shipped;
};

TEST_F(TessdataDownloadTest, PlacesTheLanguageBesideTheShippedOnesAndReadsWithIt) {
  server.route("/tessdata/fra.traineddata", HttpsServer::file(fra));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  TessdataDownload d = how();
  d.progress = [&](std::uint64_t b, std::uint64_t t) { reports.emplace_back(b, t); };
  auto placed = download_tessdata("fra", d);
  EXPECT_EQ(placed, d.folder / "fra.traineddata");
  EXPECT_EQ(test::read_file(placed), test::read_file(fra));
  // The shipped English is copied in, so that the one folder read holds both;
  // the staging folder is gone.
  EXPECT_EQ(list_dir(d.folder), (std::vector<std::string>{"eng.traineddata", "fra.traineddata"}));
  ASSERT_FALSE(reports.empty());
  // The last report must show the whole file as received, with the total equal to it.
  EXPECT_EQ(reports.back().first, std::filesystem::file_size(fra));
  EXPECT_EQ(reports.back().second, std::filesystem::file_size(fra));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].user_agent, USER_AGENT);

  // The reader now reads French from that folder first.
  ScreenReader reader({d.folder, shipped.path()}, tessdata_missing_message);
  test::RenderOptions o;
  o.pixel_size = 20;
  EXPECT_EQ(reader.read(test::render_lines({"Le livre est sur la table."}, o), "fr"), "Le livre est sur la table.");

  // Asked again: nothing is fetched.
  server.clear_log();
  // The log was emptied just before, so any entry after this call would be a new request.
  EXPECT_EQ(download_tessdata("fra", d), placed);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(TessdataDownloadTest, EveryFailureLeavesTheFolderAsItWas) {
  struct Case {
    const char* label;
    HttpsServer::Handler handler;
    std::string base;  // empty: the server's
    bool cancelled = false;
    std::string message;  // empty: an error of the HTTPS client
  };
  // The fields are label, handler, base, cancelled and message. One address is served by a
  // different handler in each case.
  std::vector<Case> cases = {
      {"not a model", HttpsServer::bytes("this is not recogniser data"), "", false,
       "下载的法语文字识别数据无法使用，已丢弃，请稍后重试。"},
      {"cut short", HttpsServer::short_body(1000, std::string(900, 'x')), "", false, "模型下载不完整。"},
      {"missing", HttpsServer::status(404), "", false, ""},
      {"plain http", HttpsServer::bytes("x"), "http://127.0.0.1:9/tessdata/", false, "模型下载仅支持 HTTPS。"},
      {"cancelled", HttpsServer::file(fra), "", true, "下载已取消。"},
  };
  // Once with an empty store, once with a folder that already holds data.
  for (bool existing : {false, true}) {
    std::vector<std::string> before;
    if (existing) {
      std::filesystem::create_directories(store.path() / "tessdata");
      std::filesystem::copy_file(eng, store.path() / "tessdata" / "eng.traineddata",
                                 std::filesystem::copy_options::overwrite_existing);
      before = {"eng.traineddata"};
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (existing ? " (existing data)" : ""));
      server.route("/tessdata/fra.traineddata", c.handler);
      std::optional<test::ScopedEnv> other;
      // The override lives in the loop's body, so it ends with this case and the next one starts
      // from the server's address again.
      if (!c.base.empty()) other.emplace("ZEMO_TESSDATA_URL", c.base);
      // Set before the download starts, so the cancelled case does not depend on timing.
      std::atomic<bool> cancel{c.cancelled};
      TessdataDownload d = how();
      d.cancel = &cancel;
      std::string what;
      bool client_error = false;
      try {
        download_tessdata("fra", d);
        ADD_FAILURE() << "no error";
      } catch (const HttpsError& e) {
        // Caught ahead of the general handler, which would take it too and lose the knowledge of
        // its type.
        client_error = true;
        what = e.what();
      } catch (const std::exception& e) {
        what = e.what();
      }
      // For the HTTP status only the type of the error is checked, not its words.
      if (c.message.empty()) {
        EXPECT_TRUE(client_error) << what;
      } else {
        EXPECT_EQ(what, c.message);
      }
      expect_left_alone(before);
    }
  }
}

TEST_F(TessdataDownloadTest, OnlyLanguagesOfTheProgramsOwnTable) {
  // French is served, so a name wrongly let through could reach real data, and the request would
  // show in the server's log.
  server.route("/tessdata/fra.traineddata", HttpsServer::file(fra));
  // An empty name, names with path parts, a wrong case and names outside the table are all refused
  // alike. The name becomes part of an address and of a file name, so it must be a known one.
  for (const char* name : {"", "../fra", "fra/../../x", "FRA", "osd", "xyz"}) {
    SCOPED_TRACE(name);
    try {
      download_tessdata(name, how());
      ADD_FAILURE() << "no error";
    } catch (const ModelError& e) {
      EXPECT_EQ(std::string(e.what()), "没有这种文字识别语言：" + std::string(name) + "。");
    }
  }
  EXPECT_TRUE(server.seen().empty());
  // The refusal comes before anything is created, so not even the empty folder is left.
  EXPECT_FALSE(std::filesystem::exists(store.path() / "tessdata"));
  auto names = downloadable_tesseract_languages();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"eng", "chi_sim", "chi_tra", "fra", "jpn", "kor", "rus"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

}  // namespace
}  // namespace zemo::desktop
