// What the package-manager window costs around the engine's own work, side
// by side in one run against a local HTTPS catalogue (the real index, its
// English → French link pointing at a package of the toy model):
//   - fetch, download + install, import and remove, each timed from the
//     button to the result on screen, against the same engine call made
//     directly (median of N rounds);
//   - the GUI thread's longest block while those run, seen by a 5 ms probe
//     timer beside the manager's own 50 ms polling.
// Run it through bench/manager/run.sh (it provides the private desktop).
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "offline/manager/manager.h"
#include "tests/download/server.h"
#include "tests/pipeline/packages.h"

using namespace zemo;
using namespace zemo::manager;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its samples by value, so sorting leaves the caller's list in the order the rounds ran. An
// even count gives the upper of the two middle values: ten samples give index 5, the sixth
// smallest. No samples give 0, which row() checks before it divides.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The longest interval between two ticks of a 5 ms timer on the GUI thread.
struct Probe {
  QTimer timer;
  Clock::time_point last = Clock::now();
  double longest = 0;
  Probe() {
    timer.setInterval(5);
    // The handler keeps a pointer to this object, so a Probe has to stay where it was built for as
    // long as its timer runs.
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto now = Clock::now();
      // A busy GUI thread delivers the tick late, and the delay shows up in this interval. An idle
      // thread still reads about 5 ms, so that is the floor of the figure, not zero.
      longest = std::max(longest, ms(now - last));
      last = now;
    });
    timer.start();
  }
  // Moving last forward matters as much as clearing longest: direct engine calls hold this thread
  // between two timed clicks, and the first tick afterwards would otherwise count that time as a
  // block of the window's.
  void reset() {
    last = Clock::now();
    longest = 0;
  }
};

// Events keep running while this waits, so the manager's polling and the probe go on ticking. The
// condition is also tested at once, so an operation is only waited for if busy is set by the time
// its click returns. Gives false after 120 seconds.
bool wait_idle(ModelManager& m) { return QTest::qWaitFor([&] { return !m.busy; }, 120000); }

// Answers the next modal dialog from inside its own loop.
void answer_next_dialog(std::function<void(QWidget*)> act) {
  // Has to be called before the click that opens the dialog, because that click does not return
  // until the dialog is closed. The timer then fires from the dialog's nested event loop.
  auto* t = new QTimer;
  t->setInterval(5);
  QObject::connect(t, &QTimer::timeout, [t, act] {
    if (QWidget* d = QApplication::activeModalWidget()) {
      // Stopped before act runs, so a later tick cannot answer the same dialog twice. Deletion is
      // deferred because this code still runs inside the timer's own signal.
      t->stop();
      t->deleteLater();
      act(d);
    }
  });
  t->start();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  QApplication app(argc, argv);
  test::TempDir tmp;
  test::HttpsServer server;
  test::ScopedEnv ca("ZEMO_CA_BUNDLE", test::certificates().ca.string());
  test::ScopedEnv index_url("ZEMO_INDEX_URL", server.url("/index.json"));

  auto model = test::fixture_model("toy-enfr-int8");
  std::vector<std::pair<std::string, std::string>> entries = {
      {"en_fr/", ""},
      {"en_fr/model/", ""},
      {"en_fr/metadata.json", R"({"package_version": "1.0", "from_code": "en", "to_code": "fr"})"},
      {"en_fr/sentencepiece.model", test::read_file(model / "sentencepiece.model")},
  };
  for (const char* f : {"config.json", "model.bin", "shared_vocabulary.json"})
    entries.push_back({std::string("en_fr/model/") + f, test::read_file(model / f)});
  fs::path package = tmp / "en_fr.argosmodel";
  test::write_zip(package, entries);
  server.route("/en_fr", test::HttpsServer::file(package));
  auto index = nlohmann::json::parse(test::read_file(test::shared_dir() / "argos" / "index.json"));
  for (auto& e : index)
    if (e["from_code"] == "en" && e["to_code"] == "fr") e["links"] = {server.url("/en_fr")};
  server.route("/index.json", test::HttpsServer::bytes(index.dump()));

  ZemoEngine engine(tmp / "store");
  auto* window = new QWidget;
  ModelManager m(window, &engine);
  window->show();
  // Waits out the window's start-up work, so that none of it falls into the first round.
  if (!QTest::qWaitForWindowExposed(window, 10000) || !wait_idle(m)) return 1;
  Probe probe;

  std::vector<double> fetch_ui, fetch_engine, download_ui, download_engine, import_ui, import_engine, remove_ui,
      remove_engine;
  double block = 0;
  // Pairs each block with the address of the list its time went into, which is how row() finds the
  // blocks of one operation. The lists must therefore not move or be copied while the rounds run.
  std::vector<std::pair<const std::vector<double>*, double>> blocks;
  // The clock covers the click itself, including any dialog answered within it, and then the wait
  // until the manager is idle.
  auto timed = [&](std::vector<double>& into, const std::function<void()>& start) {
    probe.reset();
    auto t0 = Clock::now();
    start();
    if (!wait_idle(m)) std::exit(1);
    into.push_back(ms(Clock::now() - t0));
    block = std::max(block, probe.longest);
    blocks.push_back({&into, probe.longest});
  };
  auto engine_timed = [&](std::vector<double>& into, const std::function<void()>& work) {
    auto t0 = Clock::now();
    work();
    into.push_back(ms(Clock::now() - t0));
  };
  // Needs exactly one installed package, since it picks row 0; the size checks before each call
  // see to that. The time includes the few milliseconds until the answering timer finds the
  // question.
  auto remove_through_window = [&] {
    m.list->setCurrentRow(0);
    answer_next_dialog([](QWidget* d) { qobject_cast<QMessageBox*>(d)->button(QMessageBox::Yes)->click(); });
    timed(remove_ui, [&] { m.remove_button->click(); });
  };

  // Each round begins and ends with an empty store: every install, through the window or direct,
  // is followed by a removal. Removal is thus sampled twice a round, so 10 rounds give 20 samples
  // on each side.
  for (int r = 0; r < rounds; ++r) {
    timed(fetch_ui, [&] { m.fetch_button->click(); });
    std::vector<CatalogEntry> catalogue;
    engine_timed(fetch_engine, [&] { catalogue = latest_catalog(); });

    m.source->setCurrentIndex(m.source->findText(QStringLiteral("English (en)")));
    m.target->setCurrentIndex(m.target->findText(QStringLiteral("French (fr)")));
    timed(download_ui, [&] { m.download_button->click(); });
    if (m.installed.size() != 1) return 1;
    remove_through_window();
    DownloadPairOptions o;
    o.entries = catalogue;
    engine_timed(download_engine, [&] { download_pair(engine, "en", "fr", o); });
    engine_timed(remove_engine, [&] { engine.remove_package("en", "fr"); });

    answer_next_dialog([&](QWidget* d) {
      // This is the object name of the name field in Qt's own file dialog; a native dialog has no
      // such child.
      auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      name->setText(QString::fromStdString(package.string()));
      QTest::keyClick(name, Qt::Key_Return);
    });
    timed(import_ui, [&] { m.import_button->click(); });
    if (m.installed.size() != 1) return 1;
    remove_through_window();
    engine_timed(import_engine, [&] { engine.install_package(package); });
    engine_timed(remove_engine, [&] { engine.remove_package("en", "fr"); });
  }

  auto row = [&](const char* what, const std::vector<double>& ui, const std::vector<double>& direct) {
    double a = median(ui), b = median(direct), longest = 0;
    for (auto [v, blocked] : blocks)
      if (v == &ui) longest = std::max(longest, blocked);
    std::printf("%-22s window %8.1f ms   engine alone %8.1f ms   ratio %5.2f   GUI thread's longest block %5.1f ms\n",
                what, a, b, b > 0 ? a / b : 0.0, longest);
  };
  std::printf("%d rounds, medians (window: button to result shown; polling every %d ms)\n", rounds, POLL_MS);
  row("fetch catalogue", fetch_ui, fetch_engine);
  row("download + install", download_ui, download_engine);
  row("import", import_ui, import_engine);
  row("remove (with question)", remove_ui, remove_engine);
  std::printf("package %.1f MiB; GUI thread's longest block (interval between 5 ms probe ticks) overall: %.1f ms\n",
              fs::file_size(package) / 1048576.0, block);
  m.close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Background work has to end before main returns, because the engine, the server and the
  // temporary directory are destroyed then.
  m.pool->wait_idle(std::chrono::seconds(30));
  return 0;
}
