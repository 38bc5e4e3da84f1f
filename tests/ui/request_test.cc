// The road of a request: checks, the worker's four answers, stale results,
// the real inference worker, and the inline download from a local HTTPS
// catalogue.
#include <QKeyEvent>

#include <signal.h>

#include "desktop/core/languages.h"
#include "tests/download/server.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

using zemo::test::HttpsServer;
using Request = ClientTest;

// A refused text must leave no trace of a request: the generation stays the same and the window
// does not become busy. Spaces and soft hyphens alone count as empty, and 6,001 letters are one
// too many.
TEST_F(Request, ChecksComeFirstAndEndTheCall) {
  start();
  struct Case {
    std::string text;
    std::string status;
  } cases[] = {
      {"   \u00ad  ", "请输入或粘贴文字"},
      {std::string(6001, 'a'), "一次最多翻译 6,000 个字符，请缩短选区。"},
  };
  for (const auto& c : cases) {
    app->_replace_input(c.text);
    // Read after the text is put in, so that only translate() can account for a change.
    long g = app->_generation;
    app->translate();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(app->_generation, g);
    EXPECT_FALSE(app->_busy);
  }
  // 6,000 code points of Chinese (three bytes each) are within the limit.
  std::string six_thousand;
  // This makes 6,000 characters but 18,000 bytes. A limit counted in bytes would refuse it.
  for (int i = 0; i < 6000; ++i) six_thousand += "书";
  app->_replace_input(six_thousand);
  app->translate();
  EXPECT_TRUE(app->_busy);
  // Lets the accepted request finish before the test ends and the client is taken down.
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
}

TEST_F(Request, WithoutAnEngineTheLoadFailureIsShown) {
  // The reason given here must reach the reader: it forms the end of the message expected below.
  start([](AppOptions& o) { o.engine_error = "无法创建语言包目录"; }, false);
  app->_replace_input("hello");
  app->translate();
  ASSERT_TRUE(wait_until([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "zemo|offline.engine 不可用：无法创建语言包目录");
  EXPECT_EQ(status(), "错误");
}

TEST_F(Request, TranslatesThroughTheInferenceWorker) {
  install_toy();
  start();
  choose(app->source, "英语");
  choose(app->target, "法语");
  app->input->setFocus();
  type("Hello, how are you?");
  // The key press has two effects to check: the text stays as typed, and a request starts.
  QTest::keyClick(app->input, Qt::Key_Return, Qt::ControlModifier);  // Ctrl+Enter, not a line break
  EXPECT_EQ(s(app->input->toPlainText()), "Hello, how are you?");
  EXPECT_TRUE(app->_busy);
  EXPECT_FALSE(app->translate_button->isEnabled());
  EXPECT_EQ(status(), "翻译中…");
  ASSERT_TRUE(wait_until([&] { return !app->_busy; })) << status();
  EXPECT_TRUE(errors.empty()) << errors[0];
  // The toy model's own wording, odd as it is in French. Comparing it exactly covers the whole
  // path through the worker process.
  EXPECT_EQ(output(), "Il sera comment vous êtes ?");
  EXPECT_EQ(status(), "英语 → 法语 · 本机离线翻译");
  EXPECT_EQ(app->detected_source, "en");
  EXPECT_EQ(app->output_language, "fr");
  EXPECT_EQ(app->output->styles_at(0).value(0), "result");
  // Four words still count as a term.
  EXPECT_EQ(shown_extras(), (std::vector<std::string>{"oxford", "cambridge", "community", "context"}));
  // A positive process number shows that the translation used a child process.
  EXPECT_GT(app->inference->child_pid(), 0);
}

// Goes through the answers that need no model, one after another in the same window, so each one
// also has to replace what the previous one left behind.
TEST_F(Request, WorkerAnswersReadingIdentityAndMissingPackage) {
  start();
  // A Chinese text with the reading preference: pinyin, no package needed.
  choose(app->source, "自动识别");
  translate_text("银行");
  // "行" alone can also be read xíng. Within the word "银行" it has to be háng.
  EXPECT_EQ(app->current.reading->pinyin(), "yín háng");
  EXPECT_EQ(status(), "汉字 · 普通话读音 · 本机查询");
  EXPECT_EQ(app->output_language, "zh");

  // Same language on both sides: the text unchanged.
  choose(app->target, "英语");
  // The source is still detected automatically. It comes out as English, equal to the target, so
  // no package is asked for.
  translate_text("hello");
  EXPECT_EQ(output(), "hello");
  EXPECT_EQ(status(), "英语 → 英语 · 本机离线翻译");

  // No package: the download row, no error box.
  choose(app->source, "英语");
  choose(app->target, "法语");
  translate_text("Hello");
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(app->download_row->isVisible());
  EXPECT_TRUE(app->download_button->isVisible());
  EXPECT_FALSE(app->cancel_button->isVisible());
  EXPECT_EQ(s(app->download_label->text()), "首次翻译英语 → 法语，需要下载语言包。下载一次，以后离线使用。");
  EXPECT_EQ(status(), "本机还没有这组语言的离线语言包");
  // The "hello" of the previous request must be gone, or it would look like the answer to this
  // one.
  EXPECT_EQ(output(), "");
  // The fields below are read through the optional, so it has to hold a value.
  ASSERT_TRUE(app->_download_pending);
  // The offer keeps the request it was made for: element 0 is the text and element 4 the language
  // code.
  EXPECT_EQ(std::get<0>(*app->_download_pending), "Hello");
  EXPECT_EQ(std::get<4>(*app->_download_pending), "en");

  // Chinese into Chinese with "translate" asks for English, which needs a package.
  app->update_preference("chinese_action", "translate");
  choose(app->source, "中文（简体）");
  choose(app->target, "中文（简体）");
  // The window still has Chinese on both sides; it is the preference that turns the target into
  // English, as the offer's text shows.
  translate_text("银行");
  EXPECT_EQ(s(app->download_label->text()),
            "首次翻译中文（简体） → 英语，需要下载语言包。下载一次，以后离线使用。");
}

TEST_F(Request, StaleResultsAreDroppedAndBusyRequestsIgnored) {
  install_toy();
  start();
  choose(app->source, "英语");
  choose(app->target, "法语");
  app->_replace_input("The book is on the table.");
  // While the pool is held the request cannot finish, so the second call surely meets a busy
  // window and the edit surely comes before the result.
  auto gate = hold_pool();
  app->translate();
  long g = app->_generation;
  app->translate();  // busy: dropped, not queued
  EXPECT_EQ(app->_generation, g);
  app->input->setFocus();
  type("!");
  gate->release();
  // Even a dropped result must end the busy state; otherwise the button would stay disabled and
  // later requests would be ignored.
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(status(), "输入已变化，已丢弃旧结果");
  EXPECT_EQ(output(), "");
  EXPECT_TRUE(app->translate_button->isEnabled());

  // A failed stale request shows no error box either: en->de has a broken model.
  std::filesystem::create_directories(store / "en_de" / "model");
  // The metadata is valid, so the pair counts as installed. Only loading the model fails, because
  // its configuration is not JSON.
  zemo::test::write_file(store / "en_de" / "metadata.json", R"({"package_version": "1.0", "from_code": "en", "to_code": "de"})");
  zemo::test::write_file(store / "en_de" / "model" / "config.json", "not json");
  choose(app->target, "德语");
  app->_replace_input("Hello");
  gate = hold_pool();
  app->translate();
  app->input->setFocus();
  type("!");
  gate->release();
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(status(), "输入已变化，已丢弃旧结果");
  EXPECT_TRUE(errors.empty());
  // The same request, not stale, is an error box.
  app->translate();
  ASSERT_TRUE(wait_until([&] { return !app->_busy && !errors.empty(); }));
  EXPECT_EQ(status(), "错误");
}

TEST_F(Request, AWorkerThatDiesMidRequestIsAnErrorAndTheNextRequestWorks) {
  install_toy();
  start();
  choose(app->source, "英语");
  choose(app->target, "法语");
  // The first request brings the child process up, so that there is a process number to send
  // signals to.
  translate_text("Hello, how are you?");
  long pid = app->inference->child_pid();
  ASSERT_GT(pid, 0);
  // The worker stops answering mid-request: the pipe ends.
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  // The child is stopped at this point, so it cannot answer this request before it is killed.
  app->_replace_input("The book is on the table.");
  app->translate();
  // Gives the request time to reach the stopped child, so that the kill falls in the middle of it.
  QTest::qWait(50);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "zemo|推理进程意外结束。");
  EXPECT_EQ(status(), "错误");
  // The old child is dead, so a correct answer here means that a new one was started without
  // restarting the client.
  translate_text("The book is on the table.");
  EXPECT_EQ(output(), "Le livre est sur la table.");
}

// A catalogue on a local HTTPS server with its own authority, serving the
// toy package as a real archive.
class Download : public ClientTest {
 protected:
  // Members are set up in the order of their declaration. The catalogue address comes from the
  // server, so `server` has to stay declared before `index_`.
  Download()
      : ca_("ZEMO_CA_BUNDLE", zemo::test::certificates().ca.string()),
        index_("ZEMO_INDEX_URL", server.url("/index.json")) {}
  void SetUp() override {
    ClientTest::SetUp();
    auto model = zemo::test::fixture_model("toy-enfr-int8");
    // Everything lies under one folder, "en_fr/", as in an installed package. Names ending in a
    // slash stand for the folders and have no content.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"en_fr/", ""},
        {"en_fr/model/", ""},
        {"en_fr/metadata.json", R"({"package_version": "1.0", "from_code": "en", "to_code": "fr"})"},
        {"en_fr/sentencepiece.model", zemo::test::read_file(model / "sentencepiece.model")},
    };
    for (const char* f : {"config.json", "model.bin", "shared_vocabulary.json"})
      entries.push_back({std::string("en_fr/model/") + f, zemo::test::read_file(model / f)});
    zemo::test::write_zip(tmp / "en_fr.argosmodel", entries);
    package = zemo::test::read_file(tmp / "en_fr.argosmodel");
    // The catalogue lists a single package, and its link leads back to the same local server.
    nlohmann::json index = nlohmann::json::array();
    index.push_back({{"package_version", "1.0"},
                     {"from_code", "en"},
                     {"to_code", "fr"},
                     {"links", {server.url("/en_fr.argosmodel")}}});
    // Only the catalogue is served from here. Each test that downloads sets its own route for the
    // archive: whole, stalled or cut short.
    server.route("/index.json", HttpsServer::bytes(index.dump()));
  }
  // Brings the window to the point where the download is offered: a request for a pair that is not
  // installed. It calls start() itself, so a test must not do so first.
  void offer_missing() {
    start();
    choose(app->source, "英语");
    choose(app->target, "法语");
    translate_text("Hello, how are you?");
    ASSERT_TRUE(app->download_row->isVisible());
  }
  HttpsServer server;
  Env ca_;
  Env index_;
  // The archive as bytes, so a test can serve all of it, a part of it, or just announce its size.
  std::string package;
};

TEST_F(Download, SucceedsShowsProgressAndRepeatsTheRequest) {
  server.route("/en_fr.argosmodel", HttpsServer::bytes(package));
  offer_missing();
  click(app->download_button);
  // These checks follow the click directly and describe the window while the download is running,
  // before the wait below lets it finish.
  EXPECT_TRUE(app->_busy);
  EXPECT_FALSE(app->download_button->isVisible());
  EXPECT_TRUE(app->cancel_button->isVisible());
  EXPECT_TRUE(app->download_progress->isVisible());
  EXPECT_EQ(status(), "正在连接并下载语言包…");
  // The text was entered before the download and nobody presses translate again, so this output
  // proves that the kept request was repeated after the installation.
  ASSERT_TRUE(wait_until([&] { return output() == "Il sera comment vous êtes ?"; })) << status();
  EXPECT_FALSE(app->download_row->isVisible());
  EXPECT_FALSE(app->_download_pending);
  EXPECT_EQ(app->_installed_pairs.size(), 1u);
  EXPECT_EQ(status(), "英语 → 法语 · 本机离线翻译");
  EXPECT_TRUE(errors.empty());
}

TEST_F(Download, ProgressNamesTheLanguagesAndWholeMegabytes) {
  offer_missing();
  // One megabyte is 1,048,576 bytes and fractions are cut off: 5,000,000 gives 4.77, shown as 4,
  // and 100,000,000 gives 95.37, shown as 95.
  app->_download_progress({"en", "fr", 5000000, 100000000});
  EXPECT_EQ(s(app->download_label->text()), "正在下载 英语 → 法语（4 / 95 MB）");
  // With an unknown size the total is shown as at least 1, never as "0 / 0".
  app->_download_progress({"en", "fr", 0, 0});
  EXPECT_EQ(s(app->download_label->text()), "正在下载 英语 → 法语（0 / 1 MB）");
}

TEST_F(Download, CancelKeepsTheRowAndRetryingDownloadsWhatIsMissing) {
  server.route("/en_fr.argosmodel", server.stall(package.size(), 1000));
  offer_missing();
  click(app->download_button);
  // Waiting for the request to arrive makes sure that the cancel meets a transfer under way and
  // not one still to begin.
  ASSERT_TRUE(wait_until([&] { return server.hits("/en_fr.argosmodel") == 1; }));
  click(app->cancel_button);
  // Cancelling only asks the download to stop. The window stays busy until the worker has ended,
  // hence the wait that follows.
  EXPECT_EQ(status(), "正在取消下载…");
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(status(), "下载未完成");
  EXPECT_TRUE(app->download_row->isVisible());
  EXPECT_TRUE(app->download_button->isVisible());
  EXPECT_FALSE(app->cancel_button->isVisible());
  EXPECT_FALSE(app->download_progress->isVisible());
  EXPECT_EQ(s(app->download_label->text()), "下载已取消。");
  // The pending request is kept, which is what lets the button try again without a new
  // translation.
  EXPECT_TRUE(app->_download_pending);
  EXPECT_TRUE(engine->installed_pairs().empty());

  server.route("/en_fr.argosmodel", HttpsServer::bytes(package));
  click(app->download_button);
  ASSERT_TRUE(wait_until([&] { return output() == "Il sera comment vous êtes ?"; })) << status();
}

TEST_F(Download, AFailureHalfWayIsShownAndNothingIsInstalled) {
  // The reply announces the full size but carries only the first 4,096 bytes, so the transfer ends
  // too early.
  server.route("/en_fr.argosmodel", HttpsServer::short_body(package.size(), package.substr(0, 4096)));
  offer_missing();
  click(app->download_button);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(status(), "下载未完成");
  EXPECT_FALSE(s(app->download_label->text()).empty());
  EXPECT_NE(s(app->download_label->text()).find("首次翻译"), 0u);  // the failure replaced the offer
  EXPECT_TRUE(engine->installed_pairs().empty());
  // Looks for entries whose names start with a dot, which would be remains of the broken
  // installation in the store.
  for (const auto& e : std::filesystem::directory_iterator(store))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

TEST_F(Download, InputChangedMeanwhileDownloadsButDoesNotTranslate) {
  server.route("/en_fr.argosmodel", server.stall(package.size(), 1000));
  offer_missing();
  click(app->download_button);
  ASSERT_TRUE(wait_until([&] { return server.hits("/en_fr.argosmodel") == 1; }));
  // Changing the target makes the pending English to French request out of date while its download
  // is still running.
  choose(app->target, "德语");
  // From here on the archive would arrive whole, so the next press can fail only because the
  // request is refused.
  server.route("/en_fr.argosmodel", HttpsServer::bytes(package));
  click(app->cancel_button);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  // The stale pending download is refused on the next press.
  click(app->download_button);
  EXPECT_EQ(status(), "输入或语言已变化，请重新翻译");
  // The offer no longer fits the window, so the refusal also takes the row away.
  EXPECT_FALSE(app->download_row->isVisible());
}

TEST_F(Download, CompletingAfterAnEditReportsReadyWithoutTranslating) {
  server.route("/en_fr.argosmodel", HttpsServer::bytes(package));
  offer_missing();
  // A copy, because the client may clear its own pending request before the value is used below.
  auto pending = *app->_download_pending;
  // The download finishes while the reader has moved on.
  app->_invalidate();
  Outcome<PlanResult> done;
  // An outcome that holds a value stands for a download that succeeded.
  done.value.emplace();
  // No transfer takes place in this test, so the package is installed by hand. The handler then
  // finds one pair when it refreshes its list.
  engine->install_package(tmp / "en_fr.argosmodel");
  app->_download_done(done, pending);
  EXPECT_EQ(status(), "语言包已就绪；输入已变化，请重新翻译");
  EXPECT_FALSE(app->_busy);
  EXPECT_EQ(app->_installed_pairs.size(), 1u);
  // The package is ready, yet nothing was translated, because the text it was fetched for is out
  // of date.
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace zemo::desktop::test
