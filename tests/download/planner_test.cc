/*
 * Runs `download_pair` against a real engine on a temporary store and a local HTTPS server that
 * stands in for the package host. A test offers packages, passes their catalogue entries in the
 * options or serves them as the index, and then compares the plan's result, the installed pairs
 * and the server's request log. Failures are compared by their message text, and what an
 * interrupted or refused plan leaves on disk is checked as well.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "common/json_write.h"
#include "offline/catalog.h"
#include "offline/planner.h"
#include "offline/store.h"
#include "tests/download/server.h"

namespace zemo {
namespace {

using Json = nlohmann::ordered_json;
using test::HttpsServer;
using test::list_dir;

// Members are built in declaration order, and that order matters: the index variable needs the
// server's port and the engine needs the root directory. Destruction runs backwards, so the engine
// goes before its directory and the variables get their old values back.
class PlannerTest : public ::testing::Test {
 protected:
  // Serves a package for from -> to and returns its catalogue entry.
  CatalogEntry offer(const std::string& from, const std::string& to, std::string bytes = "") {
    // Registers the route as a side effect, so a second offer of the same pair replaces the bytes
    // served for it. Empty `bytes` means a generated valid package.
    std::string path = "/pkg/" + from + "_" + to + ".argosmodel";
    server.route(path, HttpsServer::bytes(bytes.empty() ? test::package_bytes(from, to) : std::move(bytes)));
    // The first link is not HTTPS, so every download made from such an entry also shows that the
    // planner passes over links it cannot use.
    return Json{{"package_version", "1.0"}, {"from_code", from}, {"to_code", to},
                {"links", {"ipfs://none", server.url(path)}}};
  }
  void install_locally(const std::string& from, const std::string& to) {
    test::write_file(scratch / "local.argosmodel", test::package_bytes(from, to));
    engine.install_package(scratch / "local.argosmodel");
  }
  std::vector<std::string> installed() {
    std::vector<std::string> out;
    for (const auto& p : engine.installed_pairs()) out.push_back(p.source + ">" + p.target);
    return out;
  }
  static std::vector<std::string> names(const PlanResult& r) {
    std::vector<std::string> out;
    for (const auto& i : r.installed) out.push_back(i.source + ">" + i.target);
    return out;
  }
  // The store root holds nothing but package directories.
  void expect_clean_root() {
    // Only names starting with a dot are rejected; this catches hidden working entries left behind
    // by a failed or finished install.
    for (const auto& n : list_dir(root.path())) EXPECT_NE(n[0], '.') << n;
  }
  // Gives back the message of whatever was thrown. A plan that succeeds yields "no error", so a
  // comparison with an expected message fails with readable output.
  std::string refusal(const std::string& s, const std::string& t, const DownloadPairOptions& o) {
    try {
      download_pair(engine, s, t, o);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  test::ScopedEnv ca{"ZEMO_CA_BUNDLE", test::certificates().ca.string()};
  HttpsServer server;
  test::ScopedEnv index{"ZEMO_INDEX_URL", server.url("/index.json")};
  test::TempDir root, scratch;
  ZemoEngine engine{root.path()};
};

TEST_F(PlannerTest, ReachablePairsNeedNothingAndFetchNoIndex) {
  install_locally("en", "de");
  install_locally("de", "fr");
  // The four ways to need no download: a direct package, a route through de, the same language
  // twice, and an alias of the same language.
  for (auto [s, t] : {std::pair{"en", "de"}, {"en", "fr"}, {"zh", "zh"}, {"zh-Hans", "zh"}}) {
    PlanResult r = download_pair(engine, s, t);
    EXPECT_TRUE(r.already_available) << s << t;
    EXPECT_TRUE(r.installed.empty());
  }
  // The server logs a request before it looks up the route, so even a fetch answered with 404
  // would show up here.
  EXPECT_EQ(server.hits("/index.json"), 0u);
  EXPECT_EQ(test::read_file(root / "en_de" / "metadata.json").empty(), false);
  EXPECT_EQ(json::dump_indented(to_json(download_pair(engine, "en", "fr"))),
            "{\n  \"installed\": [],\n  \"already_available\": true\n}");
}

TEST_F(PlannerTest, DownloadsOnlyTheMissingStepsOfTheShortestRoute) {
  install_locally("en", "de");
  std::vector<CatalogEntry> catalogue = {offer("de", "fr")};
  DownloadPairOptions o;
  o.entries = catalogue;
  PlanResult r = download_pair(engine, "en", "fr", o);
  EXPECT_FALSE(r.already_available);
  EXPECT_EQ(names(r), std::vector<std::string>{"de>fr"});
  // SHA-256 is 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(r.installed[0].sha256.size(), 64u);
  // en>de was installed first but is listed second: the list is expected in name order, not in
  // order of installation.
  EXPECT_EQ(installed(), (std::vector<std::string>{"de>fr", "en>de"}));
  expect_clean_root();
}

TEST_F(PlannerTest, OneCatalogueEdgeBeatsAnInstalledPlusACatalogueEdge) {
  install_locally("en", "de");
  DownloadPairOptions o;
  // Both routes cost one download, since en>de is already there. The direct one wins because steps
  // are counted, not downloads: one step against two.
  o.entries = std::vector<CatalogEntry>{offer("de", "fr"), offer("en", "fr")};
  EXPECT_EQ(names(download_pair(engine, "en", "fr", o)), std::vector<std::string>{"en>fr"});
  EXPECT_EQ(server.hits("/pkg/de_fr.argosmodel"), 0u);
}

TEST_F(PlannerTest, InstalledEdgesWinTiesOverCatalogueEdges) {
  install_locally("en", "de");
  // en->es->fr and en->de->fr are both two steps; the installed en->de wins.
  DownloadPairOptions o;
  o.entries = std::vector<CatalogEntry>{offer("de", "fr"), offer("en", "es"), offer("es", "fr")};
  EXPECT_EQ(names(download_pair(engine, "en", "fr", o)), std::vector<std::string>{"de>fr"});
}

TEST_F(PlannerTest, FetchesTheIndexAndInstallsTheRouteInOrderWithProgress) {
  // The entries stand in reverse of the route, so the install order checked below has to come from
  // the planner. The direct en>fr entry has only a plain HTTP link; if it counted as usable here,
  // its single step would beat the two-step route.
  Json index = Json::array({offer("de", "fr"), offer("en", "de"),
                            Json{{"from_code", "en"}, {"to_code", "fr"}, {"package_version", "2.0"},
                                 {"links", {"http://127.0.0.1:9/en_fr"}}}});
  server.route("/index.json", HttpsServer::bytes(index.dump()));
  std::vector<Json> reports;
  DownloadPairOptions o;
  o.progress = [&](const DownloadProgress& p) { reports.push_back(to_json(p)); };
  PlanResult r = download_pair(engine, "en", "fr", o);
  EXPECT_EQ(names(r), (std::vector<std::string>{"en>de", "de>fr"}));
  EXPECT_EQ(server.hits("/index.json"), 1u);
  // One report for each of these tiny packages. This is an ASSERT because the lines below index
  // into the vector.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["source"], "en");
  EXPECT_EQ(reports[0]["target"], "de");
  EXPECT_EQ(reports[1]["source"], "de");
  EXPECT_EQ(reports[1]["target"], "fr");
  for (const auto& rep : reports) {
    EXPECT_EQ(rep["bytes"], rep["total"]);
    EXPECT_GT(rep["bytes"].get<std::uint64_t>(), 0u);
  }
  // `ordered_json` keeps insertion order, so walking the iterators checks the order in which the
  // keys are written, not just their presence.
  EXPECT_EQ(std::vector<std::string>({"source", "target", "bytes", "total"}),
            (std::vector<std::string>{reports[0].begin().key(), std::next(reports[0].begin()).key(),
                                      std::next(reports[0].begin(), 2).key(), std::next(reports[0].begin(), 3).key()}));
  Json plan = to_json(r);
  EXPECT_EQ(plan.begin().key(), "installed");
  EXPECT_EQ(plan["installed"][0].begin().key(), "source");
  expect_clean_root();
}

TEST_F(PlannerTest, Cancellation) {
  // With the flag set before the call, the plan must stop before any request at all, which the
  // empty server log shows.
  std::atomic<bool> cancel{true};
  DownloadPairOptions o;
  o.entries = std::vector<CatalogEntry>{offer("de", "fr"), offer("en", "de")};
  o.cancel = &cancel;
  EXPECT_EQ(refusal("en", "fr", o), "下载已取消。已安装完成的语言包会保留。");
  EXPECT_EQ(server.seen().size(), 0u);

  // During the second download: the first package stays.
  cancel = false;
  // The flag is raised from inside the second package's progress report, so en>de is already
  // installed by then and de>fr is not. The expected message is the shorter one, without the note
  // about packages that are kept.
  o.progress = [&](const DownloadProgress& p) {
    if (p.source == "de") cancel = true;
  };
  EXPECT_EQ(refusal("en", "fr", o), "下载已取消。");
  EXPECT_EQ(installed(), std::vector<std::string>{"en>de"});
  expect_clean_root();
}

TEST_F(PlannerTest, ArchiveChecksBeforeInstalling) {
  const std::string de_en_meta = R"({"from_code": "de", "to_code": "en"})";
  const std::string hans_meta = R"({"from_code": "zh-Hans", "to_code": "en"})";
  const std::string no_to = R"({"from_code": "en"})";
  const std::string not_object = R"(["en", "de"])";
  // Each archive is well formed and its folder name fits the requested pair; only the metadata
  // content is wrong. The refusal therefore has to come from reading the metadata, not from the
  // folder name.
  struct Case {
    const char* name;
    std::string archive;
    const char* message;
  } cases[] = {
      {"other pair", test::package_bytes("en", "de", "1.0", "", &de_en_meta), "下载模型的语言与所选语言不符。"},
      {"alias is not the same text", test::package_bytes("zh", "en", "1.0", "", &hans_meta), "下载模型的语言与所选语言不符。"},
      {"missing member", test::package_bytes("en", "de", "1.0", "", &no_to), "下载模型的语言与所选语言不符。"},
      {"not an object", test::package_bytes("en", "de", "1.0", "", &not_object), "下载模型的语言与所选语言不符。"},
  };
  for (auto& c : cases) {
    // The alias case asks for zh>en and the others for en>de. zh-Hans counts as zh when a route is
    // looked up, but the metadata must carry the very code that was requested.
    std::string from = c.name == std::string("alias is not the same text") ? "zh" : "en";
    std::string to = from == "zh" ? "en" : "de";
    DownloadPairOptions o;
    o.entries = std::vector<CatalogEntry>{offer(from, to, c.archive)};
    EXPECT_EQ(refusal(from, to, o), c.message) << c.name;
    EXPECT_TRUE(installed().empty()) << c.name;
    expect_clean_root();
  }

  // The metadata entry must be unique, one level deep and small.
  test::TempDir t;
  // Rewrites the same z.zip on each call and returns its bytes, so the earlier results stay valid.
  auto zip = [&](std::vector<std::pair<std::string, std::string>> entries) {
    test::write_zip(t / "z.zip", entries);
    return test::read_file(t / "z.zip");
  };
  const std::string meta = R"({"from_code": "en", "to_code": "de"})";
  // In order: two candidates, one level too deep, no folder at all, and one byte over the limit of
  // 1048576.
  std::string archives[] = {
      zip({{"a/metadata.json", meta}, {"b/metadata.json", meta}}),
      zip({{"a/b/metadata.json", meta}, {"a/model/model.bin", "m"}}),
      zip({{"metadata.json", meta}}),
      zip({{"a/metadata.json", std::string(1048577, ' ')}}),
  };
  for (auto& a : archives) {
    DownloadPairOptions o;
    o.entries = std::vector<CatalogEntry>{offer("en", "de", a)};
    EXPECT_EQ(refusal("en", "de", o), "模型元数据异常。");
    expect_clean_root();
  }
  // Exactly at the size limit is allowed (and then fails only as JSON).
  {
    DownloadPairOptions o;
    // The metadata text is 36 bytes, so 1048540 spaces bring it to exactly 1048576. Any outcome
    // other than the metadata error passes.
    o.entries = std::vector<CatalogEntry>{offer("en", "de", zip({{"a/metadata.json", meta + std::string(1048576 - meta.size(), ' ')}}))};
    EXPECT_NE(refusal("en", "de", o), "模型元数据异常。");
  }
  // Not a ZIP archive at all: the archive reader's own error.
  DownloadPairOptions o;
  o.entries = std::vector<CatalogEntry>{offer("en", "de", "this is not a zip file")};
  EXPECT_THROW(download_pair(engine, "en", "de", o), ArchiveError);
  expect_clean_root();
}

TEST_F(PlannerTest, FailureOfALaterStepKeepsTheEarlierOnes) {
  DownloadPairOptions o;
  CatalogEntry second = offer("de", "fr");
  // Replaces the route that `offer` just set up, while the entry keeps its URL. 5000 bytes are
  // announced and 3 are sent, so the second step fails after en>de has been installed.
  server.route("/pkg/de_fr.argosmodel", HttpsServer::short_body(5000, "abc"));
  o.entries = std::vector<CatalogEntry>{second, offer("en", "de")};
  EXPECT_EQ(refusal("en", "fr", o), "模型下载不完整。");
  EXPECT_EQ(installed(), std::vector<std::string>{"en>de"});
  expect_clean_root();
  // Asking again downloads only what is still missing.
  server.route("/pkg/de_fr.argosmodel", HttpsServer::bytes(test::package_bytes("de", "fr")));
  EXPECT_EQ(names(download_pair(engine, "en", "fr", o)), std::vector<std::string>{"de>fr"});
}

TEST_F(PlannerTest, NoHttpsLinkAndNoRoute) {
  DownloadPairOptions o;
  o.entries = std::vector<CatalogEntry>{
      Json{{"from_code", "en"}, {"to_code", "de"}, {"package_version", "1"}, {"links", {"http://h/x", 5}}}};
  EXPECT_EQ(refusal("en", "de", o), "此模型没有 HTTPS 下载源。");
  EXPECT_EQ(refusal("en", "ja", o), "尚未安装 en → ja 的离线模型（或完整中转路径）。");
  // "auto" is refused before any route is looked for: ja is unreachable here too, yet the message
  // asks for explicit languages.
  EXPECT_EQ(refusal("auto", "ja", o), "请选择明确的原文和目标语言。");
  expect_clean_root();
}

TEST_F(PlannerTest, APackageInstalledMeanwhileEndsThePlan) {
  DownloadPairOptions o;
  o.entries = std::vector<CatalogEntry>{offer("en", "de"), offer("de", "fr")};
  bool raced = false;
  // The progress report is the hook for the race: it runs after the plan was made and before de>fr
  // is installed. `raced` keeps a further report from installing the same pair again.
  o.progress = [&](const DownloadProgress& p) {
    if (p.source == "de" && !raced) {
      raced = true;
      install_locally("de", "fr");  // someone else, between plan and install
    }
  };
  EXPECT_EQ(refusal("en", "fr", o), "该语言对已安装；请先移除再安装新版本。");
  // en>de comes from the plan and de>fr from the other installer; the refusal removes neither.
  EXPECT_EQ(installed(), (std::vector<std::string>{"de>fr", "en>de"}));
  expect_clean_root();
}

}  // namespace
}  // namespace zemo
