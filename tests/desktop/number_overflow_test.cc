// Found by fuzzing: an answer holding a number beyond the double range
// ("1e999") escaped the look-up parsers as an exception outside their
// contract instead of failing as an unreadable body.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/core/context.h"
#include "desktop/core/lookup.h"

namespace zemo::desktop {
namespace {

TEST(NumberOverflow, CommunityAnswerIsAJsonError) {
  EXPECT_THROW(parse_community(R"([{"meanings": [], "n": 88e888888}])", "word"), nlohmann::json::parse_error);
}

TEST(NumberOverflow, OxfordAnswerIsAJsonError) {
  EXPECT_THROW(parse_oxford(R"({"results": -1e999})", "word"), nlohmann::json::parse_error);
}

TEST(NumberOverflow, ChatAnswerIsAJsonError) {
  Fetch fetch = [](const Request&, double) { return std::string(R"({"choices": [], "usage": 1e400})"); };
  EXPECT_THROW(context("text", "https://127.0.0.1/v1", "m", "key", fetch), nlohmann::json::parse_error);
}

TEST(NumberOverflow, LargeButFiniteNumbersStillParse) {
  auto e = parse_community(R"([{"n": 1e308, "meanings": [{"definitions": [{"definition": "d"}]}]}])", "word");
  EXPECT_EQ(e.definitions.size(), 1u);
}

}  // namespace
}  // namespace zemo::desktop
