// `zemo-offline --models` where no window can open, and the other commands
// of the engine command line, which never need a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offline/manager/manager.h"
#include "tests/download/server.h"
#include "tests/support/support.h"

namespace zemo::manager {
namespace {

using test::HttpsServer;

// An X display number nobody serves here.
std::string unused_display() {
  for (int n = 917;; ++n)
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
}

class ModelsOption : public ::testing::Test {
 protected:
  // The program with the display variables as given: `unset` leaves them out entirely.
  test::ProcessResult offline(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                              const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(test::program("zemo-offline").string());
    argv.push_back("--root");
    argv.push_back(root.string());
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions o;
    o.input = input;
    o.env = {{"ZEMO_INDEX_URL", server.url("/index.json")}, {"ZEMO_CA_BUNDLE", test::certificates().ca.string()}};
    o.timeout_seconds = 60;
    return test::run(argv, o);
  }

  test::TempDir tmp;
  std::filesystem::path root = tmp / "store";
  HttpsServer server;
};

TEST_F(ModelsOption, WithoutADisplayFailsWithAMessageAndStatusOne) {
  const std::string refused = "无法打开语言包管理窗口：无法连接图形显示（";
  const std::string display = unused_display();
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> args;
    std::string message;  // exact, or the start of a one-line message when `prefix`
    bool prefix;
    std::string mentions;
  } cases[] = {
      {{}, {"--models"}, std::string(NO_DISPLAY) + "\n", false, ""},
      {{"DISPLAY="}, {"--models", "list"}, std::string(NO_DISPLAY) + "\n", false, ""},
      // A display that nobody answers, and platforms that cannot start:
      // Qt's own abort is turned into our message.
      {{"DISPLAY=" + display}, {"--models"}, refused, true, display},
      {{"WAYLAND_DISPLAY=wayland-nowhere"}, {"--models"}, refused, true, ""},
      {{"QT_QPA_PLATFORM=no-such-platform"}, {"--models"}, refused, true, "no-such-platform"},
  };
  for (const auto& c : cases) {
    std::string what = c.environment.empty() ? "no display" : c.environment.front();
    auto r = offline(c.args, c.environment);
    EXPECT_EQ(r.status, 1) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    if (c.prefix) {
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << what << ": " << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
      EXPECT_NE(r.err.find(c.mentions), std::string::npos) << what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.message) << what;
      // Refused before anything was made.
      EXPECT_FALSE(std::filesystem::exists(root)) << what;
    }
  }
}

TEST_F(ModelsOption, OtherCommandsNeedNoDisplay) {
  test::write_file(tmp / "en_de.argosmodel", test::package_bytes("en", "de"));
  server.route("/index.json", HttpsServer::bytes(R"([{"from_code": "en", "to_code": "de"}])"));
  for (std::vector<std::string> environment : {std::vector<std::string>{}, {"DISPLAY=" + unused_display()}}) {
    std::string what = environment.empty() ? "no display" : environment.front();
    auto r = offline({"list"}, environment);
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.out, "[]\n") << what;
    r = offline({"install", (tmp / "en_de.argosmodel").string()}, environment);
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_NE(r.out.find("\"target\": \"de\""), std::string::npos) << what;
    r = offline({"catalog"}, environment);
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_NE(r.out.find("\"from_code\": \"en\""), std::string::npos) << what;
    r = offline({"remove", "en", "de"}, environment);
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.out, "{\n  \"removed\": [\n    \"en\",\n    \"de\"\n  ]\n}\n") << what;
    // The worker wins over --models and needs no display either.
    r = offline({"--worker", "--models"}, environment, "{\"op\": \"list\"}\n");
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.out, "{\"id\": null, \"result\": []}\n") << what;
    EXPECT_EQ(r.err, "") << what;
  }
}

}  // namespace
}  // namespace zemo::manager
