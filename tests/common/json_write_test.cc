#include "common/json_write.h"

#include <gtest/gtest.h>

using zemo::json::Json;

TEST(JsonWrite, IndentedLayoutKeepsOrderAndNonAscii) {
  Json j = Json::object();
  j["source"] = "zh";
  j["list"] = Json::array({1, "银行"});
  j["empty"] = Json::array();
  j["obj"] = Json::object();
  EXPECT_EQ(zemo::json::dump_indented(j),
            "{\n  \"source\": \"zh\",\n  \"list\": [\n    1,\n    \"银行\"\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
  EXPECT_EQ(zemo::json::dump_indented(Json::array()), "[]");
}

TEST(JsonWrite, OneLineAndAsciiLayouts) {
  Json j = Json::object();
  j["a"] = "é\n\"\x01";
  j["b"] = nullptr;
  j["c"] = true;
  EXPECT_EQ(zemo::json::dump_line(j), "{\"a\": \"é\\n\\\"\\u0001\", \"b\": null, \"c\": true}");
  Json k = Json::object();
  k["t"] = "é😀\x7f";
  EXPECT_EQ(zemo::json::dump_ascii(k), "{\"t\": \"\\u00e9\\ud83d\\ude00\\u007f\"}");
}

TEST(JsonWrite, FloatsAsPythonWritesThem) {
  struct Case { double d; const char* s; } cases[] = {
      {1.0, "1.0"}, {0.5, "0.5"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1.5e300, "1.5e+300"}, {0.0, "0.0"}};
  for (auto& c : cases) EXPECT_EQ(zemo::json::python_float(c.d), c.s) << c.s;
}

TEST(JsonWrite, InvalidBytesBecomeReplacementCharacter) {
  Json j = std::string("a\xFF");
  EXPECT_EQ(zemo::json::dump_line(j), "\"a\xEF\xBF\xBD\"");
}
