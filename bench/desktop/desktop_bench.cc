// What the reading window adds around a translation, side by side in one
// run with a warm inference worker and the toy en→fr model:
//   - time from translate() to the rendered result, against the inference
//     client's own time for the same text (a second client on the same store);
//   - the longest gap between two queue drains (the GUI thread's longest
//     block) while translating, downloading from a local HTTPS catalogue and
//     looking up from a local dictionary server;
//   - with --cold: the time from the program's start (ZEMO_BENCH_T0, ns since
//     the epoch, set by run.sh just before exec) to the window shown;
//   - with --translate-only N: the first measure alone, with no servers and
//     no X tools, as the Windows build runs it under Wine.
// Run it through bench/desktop/run.sh or bench/windows/run.sh (they provide
// the private desktop).
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/platform/utf8_path.h"
#include "desktop/platform/selection.h"
#include "desktop/ui/app.h"
#include "offline/client.h"
#include "tests/download/server.h"
#include "tests/pipeline/packages.h"

using namespace zemo;
using namespace zemo::desktop;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Integrations quiet() {
  Integrations i;
  i.speak = [](const std::string&, const std::string&, bool, const std::optional<std::string>&) {};
  i.stop_speech = [] {};
  i.open_url = [](const std::string&) {};
  return i;
}

int cold() {
  const char* t0 = std::getenv("ZEMO_BENCH_T0");
  int argc = 1;
  char name[] = "zemo";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  auto* root = new MainWindow;
  std::unique_ptr<ZemoEngine> engine = std::make_unique<ZemoEngine>();
  AppOptions o;
  o.integrations = platform_integrations();
  auto* client = new ZemoApp(root, engine.get(), std::move(o));
  if (!QTest::qWaitForWindowExposed(root, 10000)) std::fprintf(stderr, "window not shown within 10 s\n");
  const double now_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  double start_ns = t0 ? std::atof(t0) : 0;
  double shown_ms = (now_ns - start_ns) / 1e6;
  std::printf("cold start to window shown: %.1f ms\n", shown_ms);
  client->exit();
  return 0;
}

// translate() → rendered in the window, against a second inference client
// on the same store alone, median of n after one warm-up of each.
int translate_rendered(ZemoEngine& engine, const std::filesystem::path& store, int n) {
  auto* root = new MainWindow;
  AppOptions o;
  o.integrations = quiet();
  auto* app = new ZemoApp(root, &engine, std::move(o));
  if (!QTest::qWaitForWindowExposed(root, 10000)) std::fprintf(stderr, "window not shown within 10 s\n");
  app->source->setCurrentText(QStringLiteral("英语"));
  app->target->setCurrentText(QStringLiteral("法语"));
  const std::string text = "The book is on the table.";
  bool rendered = false;
  app->on_rendered = [&] { rendered = !app->current.empty(); };
  bool late = false;
  auto translate_once = [&] {
    app->_replace_input(text);
    rendered = false;
    auto t = Clock::now();
    app->translate();
    if (!QTest::qWaitFor([&] { return rendered; }, 30000)) late = true;
    return ms(Clock::now() - t);
  };
  translate_once();
  InferenceClient direct(platform::path_to_utf8(store));
  direct.translate(text, "en", "fr");
  std::vector<double> window, client;
  for (int i = 0; i < n; ++i) {
    window.push_back(translate_once());
    auto t = Clock::now();
    direct.translate(text, "en", "fr");
    client.push_back(ms(Clock::now() - t));
  }
  std::printf("translate → rendered, median of %d: window %.2f ms, inference client alone %.2f ms, added %.2f ms "
              "(budget: drain period %d ms + 5 ms)\n",
              n, median(window), median(client), median(window) - median(client), DRAIN_MS);
  app->exit();
  app->wait_for_workers(std::chrono::seconds(5));
  if (late) std::fprintf(stderr, "a translation was not rendered within 30 s\n");
  return late ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int s = run_inference_child_if_requested(argc, argv); s >= 0) return s;
  if (auto s = maybe_run_platform_child(argc, argv)) return *s;
  if (argc > 1 && std::string(argv[1]) == "--cold") return cold();
  const bool translate_only = argc > 1 && std::string(argv[1]) == "--translate-only";
  if (translate_only) --argc, ++argv;
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication qapp(argc, argv);
  test::TempDir tmp;
  test::set_env("XDG_CONFIG_HOME", platform::path_to_utf8(tmp / "config"));
  test::set_env("APPDATA", platform::path_to_utf8(tmp / "config"));
  auto store = tmp / "store";
  std::filesystem::create_directories(store);
  test::make_package(store, "en", "fr");
  ZemoEngine engine(store);
  if (translate_only) return translate_rendered(engine, store, n);

  // Local servers for the download and the look-up.
  test::HttpsServer server;
  test::set_env("ZEMO_CA_BUNDLE", platform::path_to_utf8(test::certificates().ca));
  test::set_env("ZEMO_INDEX_URL", server.url("/index.json"));
  // A real package (the toy model under de→fr), so the repeated request translates.
  auto model = test::fixture_model("toy-enfr-int8");
  std::vector<std::pair<std::string, std::string>> entries = {
      {"de_fr/", ""},
      {"de_fr/model/", ""},
      {"de_fr/metadata.json", R"({"package_version": "1.0", "from_code": "de", "to_code": "fr"})"},
      {"de_fr/sentencepiece.model", test::read_file(model / "sentencepiece.model")}};
  for (const char* f : {"config.json", "model.bin", "shared_vocabulary.json"})
    entries.push_back({std::string("de_fr/model/") + f, test::read_file(model / f)});
  test::write_zip(tmp / "de_fr.argosmodel", entries);
  std::string pkg = test::read_file(tmp / "de_fr.argosmodel");
  server.route("/index.json",
               test::HttpsServer::bytes(nlohmann::json::array({{{"package_version", "1.0"},
                                                                  {"from_code", "de"},
                                                                  {"to_code", "fr"},
                                                                  {"links", {server.url("/de_fr.argosmodel")}}}})
                                            .dump()));
  server.route("/de_fr.argosmodel", test::HttpsServer::bytes(pkg));
  server.route("/api/v2/entries/en/table", test::HttpsServer::bytes(
      R"([{"word": "table", "meanings": [{"partOfSpeech": "noun", "definitions": [{"definition": "d"}]}]}])"));

  auto* root = new MainWindow;
  AppOptions o;
  o.integrations = quiet();
  o.integrations.fetch = [&](const Request& r, double) {
    Request c = r;
    c.url = server.url(c.url.substr(c.url.find('/', 8)));
    return _fetch(c, 5);
  };
  o.integrations.capture = [](double t) { return capture_ui_automation(t); };
  o.integrations.prepare_capture = [] { prepare_capture_child(); };
  o.integrations.release_capture = [] { release_capture_child(); };
  auto* app = new ZemoApp(root, &engine, std::move(o));
  QTest::qWaitForWindowExposed(root, 10000);
  app->source->setCurrentText(QStringLiteral("英语"));
  app->target->setCurrentText(QStringLiteral("法语"));

  const std::string text = "The book is on the table.";
  bool rendered = false;
  app->on_rendered = [&] { rendered = !app->current.empty(); };
  auto translate_once = [&] {
    app->_replace_input(text);
    rendered = false;
    auto t = Clock::now();
    app->translate();
    QTest::qWaitFor([&] { return rendered; }, 30000);
    return ms(Clock::now() - t);
  };
  translate_once();  // warm the worker
  InferenceClient direct(store.string());
  direct.translate(text, "en", "fr");  // warm its own worker

  std::vector<double> window, client;
  app->reset_drain_gaps();
  for (int i = 0; i < n; ++i) {
    window.push_back(translate_once());
    auto t = Clock::now();
    direct.translate(text, "en", "fr");
    client.push_back(ms(Clock::now() - t));
  }
  double gap_translate = app->longest_drain_gap_ms();

  // A hotkey capture of a 12-word sentence that another program (xclip) has
  // selected: the capture child's read, the queue and the translation.
  const std::string twelve = "The old man walked slowly along the quiet road to the village.";
  QProcess owner;
  owner.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("primary"), QStringLiteral("-quiet")});
  owner.write(twelve.c_str());
  owner.closeWriteChannel();
  QTest::qWaitFor([&] { return QProcess(nullptr).execute(QStringLiteral("sh"), {QStringLiteral("-c"),
      QStringLiteral("xclip -o -selection primary | grep -q village")}) == 0; }, 10000);
  std::vector<double> captured, direct_twelve;
  for (int i = 0; i < n; ++i) {
    app->_replace_input("");
    app->current = {};
    rendered = false;
    auto t = Clock::now();
    app->_capture_selection(false);
    QTest::qWaitFor([&] { return rendered && app->current.text == twelve; }, 30000);
    captured.push_back(ms(Clock::now() - t));
    t = Clock::now();
    direct.translate(twelve, "en", "fr");
    direct_twelve.push_back(ms(Clock::now() - t));
  }
  owner.kill();
  owner.waitForFinished(5000);
  std::printf("hotkey capture → rendered (12 words), median of %d: %.2f ms, inference client alone %.2f ms, "
              "capture path added %.2f ms (budget 40 ms)\n",
              n, median(captured), median(direct_twelve), median(captured) - median(direct_twelve));
  std::printf("translate → rendered, median of %d: window %.2f ms, inference client alone %.2f ms, added %.2f ms "
              "(budget: drain period %d ms + 5 ms)\n",
              n, median(window), median(client), median(window) - median(client), DRAIN_MS);

  // A download of a missing pair (de→fr), with the GUI thread watched.
  app->source->setCurrentText(QStringLiteral("德语"));
  app->_replace_input("Guten Morgen");
  app->translate();
  QTest::qWaitFor([&] { return app->download_row->isVisible(); }, 30000);
  app->reset_drain_gaps();
  rendered = false;
  app->_download_missing();
  QTest::qWaitFor([&] { return !app->_busy && !app->download_row->isVisible() && rendered; }, 60000);
  double gap_download = app->longest_drain_gap_ms();

  // A look-up.
  app->source->setCurrentText(QStringLiteral("英语"));
  DisplayState st;
  st.text = "table";
  st.translation = "table";
  st.source = "en";
  st.target = "fr";
  app->_render(st);
  app->reset_drain_gaps();
  for (int i = 0; i < 20; ++i) {
    app->_lookup("community");
    QTest::qWaitFor([&] { return app->status->text() != QStringLiteral("正在查询…"); }, 30000);
  }
  double gap_lookup = app->longest_drain_gap_ms();
  std::printf("longest interval between drains (period %d ms): translating %.1f ms, downloading %.1f ms, "
              "looking up %.1f ms; longest block of the GUI thread %.1f ms\n",
              DRAIN_MS, gap_translate, gap_download, gap_lookup,
              std::max({gap_translate, gap_download, gap_lookup}) - DRAIN_MS);
  app->exit();
  app->wait_for_workers(std::chrono::seconds(5));
  return 0;
}
