/*
 * Checks how language codes are normalised or refused, and that route finds the shortest chain of
 * pairs between two codes. Edges are built in memory by pairs and handed to route, and show turns
 * the resulting hops into one string so that a whole path is compared at once. No store or model
 * file is involved, and the tests share no state.
 */
#include "offline/route.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zemo;

TEST(Code, AliasesAndPassThrough) {
  EXPECT_EQ(code("zh-Hans"), "zh");
  EXPECT_EQ(code("zh-Hant"), "zt");
  EXPECT_EQ(code("no"), "nb");
  EXPECT_EQ(code("nn"), "nb");
  EXPECT_EQ(code("pt-BR"), "pb");
  EXPECT_EQ(code("zh-CN"), "zh-CN");
  EXPECT_EQ(code("en-us"), "en-us");
  EXPECT_EQ(code("haw"), "haw");
}

TEST(Code, Refusals) {
  for (const char* bad : {"auto", "EN", "e", "engl", "", "zh_Hans", "en-", "en-US-x", " en", "pt-br-"}) {
    try {
      code(bad);
      ADD_FAILURE() << bad;
    } catch (const ModelError& e) {
      EXPECT_STREQ(e.what(), "请选择明确的原文和目标语言。");
    }
  }
  // Non-text values are refused, but not as a ModelError.
  for (auto v : {nlohmann::json(5), nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json::object()}) {
    EXPECT_THROW(code_value(v), CodeTypeError);
    // The same error must slip past a ModelError handler and still be caught as
    // std::invalid_argument, so callers can tell a wrong type from a refused code.
    try {
      code_value(v);
    } catch (const ModelError&) {
      ADD_FAILURE() << "non-text code raised ModelError";
    } catch (const std::invalid_argument&) {
    }
  }
}

namespace {
std::vector<PairRecord> pairs(std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<PairRecord> v;
  for (auto& [s, t] : l) v.push_back({s, t, "", std::string(s) + "_" + t});
  return v;
}
std::string show(const std::vector<PairRecord>& r) {
  std::string s;
  // A space follows the last hop too, hence the trailing space in the expected strings.
  for (auto& e : r) s += e.source + ">" + e.target + " ";
  return s;
}
}  // namespace

TEST(Route, BreadthFirstTieBreaksByListOrder) {
  EXPECT_EQ(show(route(pairs({{"en", "de"}, {"de", "fr"}, {"en", "es"}, {"es", "fr"}}), "en", "fr")), "en>de de>fr ");
  EXPECT_EQ(show(route(pairs({{"en", "es"}, {"es", "fr"}, {"en", "de"}, {"de", "fr"}}), "en", "fr")), "en>es es>fr ");
  // The direct edge wins although it is listed last: fewer hops count before list order.
  EXPECT_EQ(show(route(pairs({{"en", "de"}, {"de", "fr"}, {"en", "fr"}}), "en", "fr")), "en>fr ");
  EXPECT_TRUE(route(std::vector<PairRecord>{}, "zh", "zh").empty());
  // zh-Hans becomes zh first, so source equals target and no hop is needed, whatever edges exist.
  EXPECT_TRUE(route(pairs({{"zh", "en"}, {"en", "zh"}}), "zh-Hans", "zh").empty());
  // Duplicate edges: only the first can be used.
  auto dup = pairs({{"en", "fr"}, {"en", "fr"}});
  // Both edges carry the path "en_fr" until this line makes them distinguishable.
  dup[1].path = "second";
  EXPECT_EQ(route(dup, "en", "fr").at(0).path, "en_fr");
  // Cycles never loop.
  EXPECT_EQ(show(route(pairs({{"aa", "bb"}, {"bb", "aa"}, {"bb", "cc"}}), "aa", "cc")), "aa>bb bb>cc ");
}

TEST(Route, Failures) {
  try {
    route(pairs({{"de", "en"}}), "en", "de");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "尚未安装 en → de 的离线模型（或完整中转路径）。");
  }
  try {
    route(pairs({}), "zh-Hans", "en");
    FAIL();
  } catch (const ModelError& e) {
    // The message shows the normalised code, zh, not the zh-Hans that was passed.
    EXPECT_STREQ(e.what(), "尚未安装 zh → en 的离线模型（或完整中转路径）。");
  }
  EXPECT_THROW(route(pairs({}), "auto", "en"), ModelError);
}

TEST(Route, MixedEdgeKinds) {
  struct CatalogEdge {
    std::string source, target, url;
  };
  using Edge = std::variant<PairRecord, CatalogEdge>;
  // Two edges of different types offer zh to en; the installed one is listed first and must be
  // taken.
  std::vector<Edge> edges{PairRecord{"zh", "en", "1", "/s/zh_en"}, CatalogEdge{"en", "de", "https://x"},
                          CatalogEdge{"zh", "en", "https://y"}};
  auto r = route(edges, "zh", "de");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(std::get<PairRecord>(r[0]).path, "/s/zh_en");
  EXPECT_EQ(std::get<CatalogEdge>(r[1]).url, "https://x");
}
