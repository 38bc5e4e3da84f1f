// The worker driven through its real standard input and output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "offline/worker.h"
#include "tests/support/support.h"

using namespace zemo;

namespace {

// Splits at line feeds. A final line feed opens no extra empty line, and a last line without one
// still counts: "a\n" gives one line and "a\nb" gives two.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    v.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

// The extra "list" command stands after --worker, and the tests still get answers to their
// requests, so worker mode takes precedence over a command.
test::ProcessResult run_worker(const test::TempDir& store, const std::string& input) {
  test::RunOptions o;
  o.input = input;
  return test::run({test::program("zemo-offline").string(), "--root", store.path().string(), "--worker", "list"}, o);
}

}  // namespace

TEST(Worker, AnswersEveryLineInOrderAndGoesOnAfterErrors) {
  test::TempDir store;
  // Ten requests with mixed line ends. "\r\n" ends one line, not two, and the lone "\r" after
  // "{not json" ends a line too; otherwise that text would swallow the next request and only nine
  // answers would come.
  std::string input =
      "[1, 2]\n"
      "{\"id\": 7, \"op\": \"nope\"}\r\n"
      "\n"
      "{not json\r"
      "{\"id\": \"\xFF\", \"op\": \"list\"}\n"
      "{\"id\": {\"k\": [1]}, \"op\": \"list\"}\n"
      "{\"id\": 3, \"op\": \"availability\", \"source\": \"auto\", \"target\": \"zh\"}\n"
      "{\"id\": 4, \"op\": \"availability\", \"source\": \"en\"}\n"
      "{\"id\": 5, \"op\": \"availability\", \"source\": \"zh\", \"target\": \"zh-Hans\"}\n"
      "{\"op\": \"remove\", \"source\": \"zh\", \"target\": \"en\"}";  // no final line end
  auto r = run_worker(store, input);
  ASSERT_EQ(r.status, 0) << r.err;
  auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 10u) << r.out;
  // The answers are compared as raw text, which also pins the key order and the space after each
  // colon and comma.
  EXPECT_EQ(l[0], R"({"id": null, "error": "请求须为对象。"})");
  EXPECT_EQ(l[1], R"({"id": 7, "error": "未知操作。"})");
  EXPECT_EQ(nlohmann::json::parse(l[2])["id"], nullptr);  // blank line: not JSON
  EXPECT_TRUE(nlohmann::json::parse(l[2]).contains("error"));
  EXPECT_EQ(nlohmann::json::parse(l[3])["id"], nullptr);
  EXPECT_TRUE(nlohmann::json::parse(l[3]).contains("error"));
  // The id is null although the request has one, since its bytes are not valid UTF-8 and cannot be
  // echoed.
  EXPECT_EQ(l[4], R"({"id": null, "error": "输入不是有效的 UTF-8 文本。"})");
  // An id may be any JSON value and comes back unchanged.
  EXPECT_EQ(l[5], R"({"id": {"k": [1]}, "result": []})");
  EXPECT_EQ(l[6], R"({"id": 3, "result": {"available": false}})");
  EXPECT_TRUE(nlohmann::json::parse(l[7]).contains("error"));
  // A request that parses but lacks a field still gets its own id back with the error.
  EXPECT_EQ(nlohmann::json::parse(l[7])["id"], 4);
  EXPECT_EQ(l[8], R"({"id": 5, "result": {"available": true}})");
  EXPECT_EQ(l[9], R"({"id": null, "result": {"removed": true}})");
}

TEST(Worker, LineLimitCountsCodePointsIncludingTheLineEnd) {
  test::TempDir store;
  // {"id": 1, "op": "list", "pad": "…"} padded with a two-byte character so
  // that bytes and code points differ.
  auto request = [](std::size_t total_chars) {
    std::string head = R"({"id": 1, "op": "list", "pad": ")";
    std::string tail = "\"}";
    // The 1 stands for the line feed added at the end. For a total of 100, head has 32 characters
    // and tail 2, which leaves 65 for padding. The sizes count as characters because both parts
    // are ASCII.
    std::size_t pad = total_chars - 1 - head.size() - tail.size();
    std::string s = head;
    for (std::size_t i = 0; i < pad; ++i) s += "é";
    return s + tail + "\n";
  };
  // Exactly at the limit is accepted and one more is refused. The third request shows that the
  // rest of the oversized line is skipped, so reading resumes at the next line.
  auto r = run_worker(store, request(MAX_REQUEST_CHARS) + request(MAX_REQUEST_CHARS + 1) + "{\"id\": 2, \"op\": \"list\"}\n");
  auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], R"({"id": 1, "result": []})");
  EXPECT_EQ(l[1], R"({"id": null, "error": "请求过大。"})");
  EXPECT_EQ(l[2], R"({"id": 2, "result": []})");
}

TEST(Worker, DeeplyNestedRequestIsRefusedNotFatal) {
  test::TempDir store;
  // Nesting this deep can exhaust the stack of a recursive parser. The exit status and the answer
  // to the second request show that the process survived it.
  std::string deep(100000, '[');
  auto r = run_worker(store, deep + "\n{\"id\": 1, \"op\": \"list\"}\n");
  ASSERT_EQ(r.status, 0);
  auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(l[0]).contains("error"));
  EXPECT_EQ(l[1], R"({"id": 1, "result": []})");
}

TEST(Worker, TranslateAndDetectThroughTheEngine) {
  test::TempDir store;
  auto r = run_worker(store,
                      "{\"id\": 1, \"op\": \"translate\", \"text\": \"你好\", \"source\": \"zh-Hans\", \"target\": \"zh\"}\n"
                      "{\"id\": 2, \"op\": \"translate\", \"text\": \"   \"}\n");
  auto l = lines_of(r.out);
  // The store is empty, so the first request can only succeed because both codes mean the same
  // language and no model is needed.
  ASSERT_EQ(l.size(), 2u);
  // A given source is echoed as sent; Chinese stays unescaped.
  EXPECT_EQ(l[0], R"({"id": 1, "result": {"translation": "你好", "source": "zh-Hans", "target": "zh"}})");
  // Text made only of blanks counts as empty and is refused with an error under its own id.
  EXPECT_EQ(l[1], R"({"id": 2, "error": "请输入需要识别的文字。"})");
}
