/*
 * Checks how the package index is fetched over HTTPS and reduced to the newest usable entry for
 * each language pair. The fixture points ZEMO_CA_BUNDLE and ZEMO_INDEX_URL at a local server, so
 * catalog() and latest_catalog() without arguments reach it once a test has registered its route.
 * The LatestCatalog tests need no server and hand a JSON value straight to latest_catalog(index).
 * The entries of the real index also become edges for route(), which ties the catalogue to the
 * planner.
 */
#include <gtest/gtest.h>

#include <set>

#include "offline/catalog.h"
#include "offline/planner.h"
#include "offline/route.h"
#include "tests/download/server.h"

namespace zemo {
namespace {

using Json = nlohmann::ordered_json;
using test::HttpsServer;

std::string real_index() { return test::read_file(test::shared_dir() / "argos" / "index.json"); }

class CatalogTest : public ::testing::Test {
 protected:
  test::ScopedEnv ca{"ZEMO_CA_BUNDLE", test::certificates().ca.string()};
  HttpsServer server;
  // Has to be declared after server: members are built in the order of declaration, and the
  // address comes from the server.
  test::ScopedEnv index{"ZEMO_INDEX_URL", server.url("/index.json")};
};

TEST_F(CatalogTest, IndexAddressIsASetting) {
  EXPECT_EQ(index_url(), server.url("/index.json"));
  // Covers the fixture's setting until the test ends. Empty text counts as no setting, so the
  // public address comes back.
  test::ScopedEnv empty("ZEMO_INDEX_URL", "");
  EXPECT_EQ(index_url(), "https://raw.githubusercontent.com/argosopentech/argospm-index/main/index.json");
}

TEST_F(CatalogTest, ReturnsTheWholeIndexAsParsedInItsOrder) {
  server.route("/index.json", HttpsServer::bytes(real_index()));
  Json got = catalog();
  Json want = Json::parse(real_index());
  EXPECT_EQ(got, want);
  ASSERT_TRUE(got.is_array());
  EXPECT_EQ(got.size(), 96u);
  // Member order as in the file, not sorted.
  EXPECT_EQ(got[0].begin().key(), "package_version");
  // One request for one call: the index is neither probed first nor fetched twice.
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].user_agent, "ZemoNext/0.1 model-downloader");
}

TEST_F(CatalogTest, BadIndexBodies) {
  // A valid array just under the cap, and the same grown past it.
  auto array_of = [](std::size_t size) {
    // The brackets and quotes take four bytes, so a body of 4194304 bytes holds 4194300 letters,
    // the length checked below. `size` must be at least 4, or the subtraction wraps around.
    std::string s = "[\"";
    s += std::string(size - 4, 'a');
    return s + "\"]";
  };
  server.route("/at-cap", HttpsServer::bytes(array_of(4194304)));
  server.route("/over-cap", HttpsServer::bytes(array_of(4194305)));
  // A chunked body announces no length, so here the cap can only be kept by counting what arrives.
  server.route("/over-cap-chunked", HttpsServer::chunked(array_of(5 * 1048576)));
  server.route("/not-json", HttpsServer::bytes("<html>not json</html>"));
  server.route("/missing", HttpsServer::status(404));
  server.route("/to-http", HttpsServer::redirect("http://127.0.0.1:9/index.json"));

  EXPECT_EQ(catalog(server.url("/at-cap"))[0].get_ref<const std::string&>().size(), 4194300u);
  // The whole body is valid JSON, so a parse error shows that the parser was not given all of it.
  // Going over the cap has no error kind of its own.
  EXPECT_THROW(catalog(server.url("/over-cap")), nlohmann::json::parse_error);
  EXPECT_THROW(catalog(server.url("/over-cap-chunked")), nlohmann::json::parse_error);
  EXPECT_THROW(catalog(server.url("/not-json")), nlohmann::json::parse_error);
  EXPECT_THROW(catalog(server.url("/missing")), HttpsError);
  // The kind depends on where plain HTTP turns up: a redirect to it is a ModelError, while an HTTP
  // address given directly, as below, is an HttpsError.
  EXPECT_THROW(catalog(server.url("/to-http")), ModelError);
  // The index is only ever fetched over HTTPS as well.
  EXPECT_THROW(catalog("http://127.0.0.1:9/index.json"), HttpsError);
}

TEST_F(CatalogTest, LatestCatalogOfTheRealIndexKeepsOneEntryPerPairSorted) {
  server.route("/index.json", HttpsServer::bytes(real_index()));
  std::vector<CatalogEntry> entries = latest_catalog();
  Json index = Json::parse(real_index());
  EXPECT_EQ(entries.size(), 96u);  // every pair occurs once in this index
  // A pair that came twice would be stored once and make the sizes differ after the loop.
  std::set<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    pairs.emplace(e["from_code"], e["to_code"]);
    // The objects themselves, unchanged.
    EXPECT_NE(std::find(index.begin(), index.end(), e), index.end());
    if (i > 0) {
      auto prev = std::make_pair(entries[i - 1]["from_code"].get<std::string>(), entries[i - 1]["to_code"].get<std::string>());
      auto cur = std::make_pair(e["from_code"].get<std::string>(), e["to_code"].get<std::string>());
      // Pairs compare by from_code first and to_code second. The strict comparison also rejects
      // two equal neighbours.
      EXPECT_LT(prev, cur);
    }
  }
  EXPECT_EQ(pairs.size(), entries.size());

  // Routes over the catalogue alone: zh -> de pivots through English.
  std::vector<PlanEdge> edges;
  for (const auto& e : entries) edges.emplace_back(CatalogEdge{e["from_code"], e["to_code"], e});
  auto r = route(edges, "zh", "de");
  // The size of a route counts its edges: 1 means a direct package, 2 means one language in
  // between.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(edge_source(r[0]), "zh");
  EXPECT_EQ(edge_target(r[0]), "en");
  EXPECT_EQ(edge_target(r[1]), "de");
  // Portuguese to Spanish has a direct package; Brazilian Portuguese is its own code.
  EXPECT_EQ(route(edges, "pt", "es").size(), 1u);
  EXPECT_EQ(route(edges, "zt", "ja").size(), 2u);
}

TEST(LatestCatalog, EntriesOfEveryWrongTypeAreSkippedAndTheRestKept) {
  // Only the second link is HTTPS, which is enough to keep the entry. The extra member must
  // survive too.
  Json good = {{"from_code", "en"}, {"to_code", "de"}, {"package_version", "1.0"},
               {"links", {"ipfs://x", "https://h/en_de"}}, {"extra", {1, 2}}};
  auto with = [&](const char* key, Json value) {
    Json e = good;
    e["from_code"] = "xx";  // a pair of its own, so that survivors are visible
    // Set after from_code, so that a case about from_code itself replaces "xx".
    e[key] = std::move(value);
    return e;
  };
  auto without = [&](const char* key) {
    Json e = good;
    e["from_code"] = "xx";
    e.erase(key);
    return e;
  };
  Json index = Json::array({
      1, "entry", nullptr, true, Json::array({good}), 2.5,
      without("from_code"), without("to_code"), without("package_version"), without("links"),
      with("from_code", 7), with("from_code", nullptr), with("from_code", "EN"), with("from_code", "auto"),
      with("from_code", Json::array({"en"})), with("from_code", Json::object()),
      with("to_code", 3), with("to_code", "e"), with("to_code", "en_US"),
      with("package_version", 1.0), with("package_version", 1), with("package_version", nullptr),
      with("package_version", ""), with("package_version", "latest"), with("package_version", Json::array({"1.0"})),
      with("links", "https://h/x"), with("links", Json::object({{"https://h/x", 1}})), with("links", Json::array()),
      with("links", Json::array({1, nullptr})), with("links", Json::array({"http://h/x"})),
      with("links", Json::array({"HTTPS://h/x"})), with("links", Json::array({" https://h/x"})),
      good,
  });
  auto kept = latest_catalog(index);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], good);
  EXPECT_TRUE(latest_catalog(Json::object({{"from_code", "en"}})).empty());
  EXPECT_TRUE(latest_catalog(Json(42)).empty());
}

TEST(LatestCatalog, NewestVersionPerNormalisedPair) {
  auto entry = [](const char* from, const char* to, const char* version, const char* tag) {
    return Json{{"from_code", from}, {"to_code", to}, {"package_version", version}, {"links", {"https://h/x"}}, {"tag", tag}};
  };
  // Versions compare by their parts, not as text: 1.10 beats 1.9, epoch 1!0.1 beats 9.9, 2.0+local
  // beats 2.0, and 2.0.post1.dev1 beats 2.0, which beats 2.0rc1. Codes are normalised before
  // grouping, so zh-Hans competes with zh, and nn with no.
  Json index = Json::array({
      entry("en", "zh", "1.9", "old"),    entry("en", "zh", "1.10", "new"),   entry("en", "zh", "1.2", "older"),
      entry("zh", "en", "1.0", "first"),  entry("zh", "en", "1.0.0", "same"),  // equal: the first stays
      entry("de", "en", "1!0.1", "epoch"), entry("de", "en", "9.9", "plain"),
      entry("fr", "en", "2.0rc1", "rc"),  entry("fr", "en", "2.0", "final"),   entry("fr", "en", "2.0.post1.dev1", "postdev"),
      entry("es", "en", "2.0+local", "local"), entry("es", "en", "2.0", "bare"),
      entry("zh-Hans", "de", "1.0", "alias"), entry("zh", "de", "1.1", "plain-zh"),
      entry("nn", "en", "2.0", "nn"), entry("no", "en", "1.0", "no"),
      entry("en-US", "fr", "1.0", "region"),
  });
  std::vector<std::string> tags, order;
  for (const auto& e : latest_catalog(index)) {
    tags.push_back(e["tag"]);
    order.push_back(e["from_code"].get<std::string>() + ">" + e["to_code"].get<std::string>());
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"epoch", "new", "region", "local", "postdev", "nn", "plain-zh", "first"}));
  // Winners keep the codes they were written with. The order shows it as well: if en-US were
  // sorted as en, its "fr" would come before "zh".
  EXPECT_EQ(order, (std::vector<std::string>{"de>en", "en>zh", "en-US>fr", "es>en", "fr>en", "nn>en", "zh>de", "zh>en"}));
}

}  // namespace
}  // namespace zemo
