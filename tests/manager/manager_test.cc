// The package-manager window on a private desktop, against a local HTTPS
// catalogue with its own authority: fetching, downloads through a pivot,
// progress, cancelling and closing mid-download, importing through the
// open-file dialog, removing, the change callback and open_manager.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "offline/catalog.h"
#include "offline/manager/manager.h"
#include "tests/download/server.h"
#include "tests/pipeline/packages.h"
#include "tests/support/accessibility.h"
#include "tests/support/support.h"

namespace zemo::manager {
namespace {

using test::HttpsServer;
using test::TempDir;
namespace fs = std::filesystem;

// Drives the package-manager window with simulated clicks and typed paths, then checks the texts,
// lists, files and server requests that result. The fixture serves a catalogue over local HTTPS,
// names it through environment variables and puts an engine over a temporary store. Tests of a
// single window open it with start(), while the last two go through open_manager. Jobs finish
// through the Qt event loop, so a test clicks, waits until busy clears and only then reads
// results. Modal dialogs block the click that opens them, so a timer set up beforehand answers
// them from inside.
std::string s(const QString& v) { return v.toUtf8().toStdString(); }
QString q(const std::string& v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); }

// A real package of the toy English → French model.
void write_toy_package(const fs::path& file) {
  auto model = test::fixture_model("toy-enfr-int8");
  std::vector<std::pair<std::string, std::string>> entries = {
      {"en_fr/", ""},
      {"en_fr/model/", ""},
      {"en_fr/metadata.json", R"({"package_version": "1.0", "from_code": "en", "to_code": "fr"})"},
      {"en_fr/sentencepiece.model", test::read_file(model / "sentencepiece.model")},
  };
  // These three are stored under model/, while the sentencepiece model sits one level up beside
  // the metadata.
  for (const char* f : {"config.json", "model.bin", "shared_vocabulary.json"})
    entries.push_back({std::string("en_fr/model/") + f, test::read_file(model / f)});
  test::write_zip(file, entries);
}

// Builds one catalogue entry with a one-element list of links. Empty names leave their keys out
// altogether, so a test can offer an entry that has codes but no names.
nlohmann::json entry(const std::string& from, const std::string& to, const std::string& link,
                     const std::string& from_name = "", const std::string& to_name = "") {
  nlohmann::json e = {{"package_version", "1.0"}, {"from_code", from}, {"to_code", to}, {"links", {link}}};
  if (!from_name.empty()) e["from_name"] = from_name;
  if (!to_name.empty()) e["to_name"] = to_name;
  return e;
}

// Names of the threads of this process.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux gives each thread a directory here, and its comm file holds the thread's name.
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  return names;
}

// Runs `act` on the first modal dialog of type D, from inside its own loop.
// A dialog left open for 20 s is rejected so that a failing test ends.
template <class D>
class WhenModal {
 public:
  // The timer fires in whichever event loop is running, including the nested loop of a dialog. The
  // object must therefore exist before the click that opens the dialog, and stay in place, because
  // the lambda keeps its address.
  explicit WhenModal(std::function<void(D*)> act) : timer_(new QTimer) {
    timer_->setInterval(20);
    QObject::connect(timer_.get(), &QTimer::timeout, [this, act = std::move(act)] {
      // Gives null both when no modal widget is open and when the open one is not a D, so dialogs
      // of other types are neither answered nor rejected.
      auto* d = qobject_cast<D*>(QApplication::activeModalWidget());
      if (!d) return;
      if (!seen_) {
        // Set before act runs, because act may itself spin the event loop. The next tick would
        // otherwise call it a second time on the same dialog.
        seen_ = true;
        act(d);
      } else if (++ticks_ > 1000) {
        // More than 1000 ticks at 20 ms each is the 20 s limit. Only ticks that find a D open
        // after the first sighting are counted.
        d->reject();
      }
    });
    timer_->start();
  }
  bool seen() const { return seen_; }

 private:
  std::unique_ptr<QTimer> timer_;
  bool seen_ = false;
  int ticks_ = 0;
};

class Manager : public ::testing::Test {
 protected:
  // The server member is declared above index_ and so is built first. Moving it below would ask an
  // unbuilt server for its address.
  Manager()
      : ca_("ZEMO_CA_BUNDLE", test::certificates().ca.string()), index_("ZEMO_INDEX_URL", server.url("/index.json")) {}

  void SetUp() override {
    store = tmp / "store";
    engine = std::make_unique<ZemoEngine>(store);
  }

  // Takes things down in the order of their use: window, queued work, manager, engine. The manager
  // holds a raw pointer to the engine, so the engine must go last.
  void TearDown() override {
    if (m) {
      // One test has already closed its window by now, so close() has to bear a second call.
      m->close();
      // Carries out pending deleteLater() calls now, as the test no longer returns to an event
      // loop that would do it. The manager is still read on the next line, so it must not go with
      // its window.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      // The engine goes next: the worker must have let go of it.
      EXPECT_TRUE(m->pool->wait_idle(std::chrono::seconds(30)));
    }
    delete m;
    m = nullptr;
    engine.reset();
  }

  // Opens the window and waits for the job it starts with. The callback reads m, which is assigned
  // only after the constructor returns, so it must not run during construction. It records the
  // state at the moment of the call, which would be gone once the job has ended.
  void start() {
    window = new QWidget;
    m = new ModelManager(window, engine.get(), [this] {
      ++changes;
      busy_at_change = m->busy;
      rows_at_change = m->list->count();
    });
    window->show();
    // A failed ASSERT in a helper like this one leaves only the helper, and the test body goes on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    ASSERT_TRUE(idle());
  }

  void serve_index(const nlohmann::json& index) { server.route("/index.json", HttpsServer::bytes(index.dump())); }

  // Keeps the event loop running while it waits, so timers and queued results are handled. A plain
  // sleep would hold up the very change being waited for. Returns false on timeout.
  bool wait_until(const std::function<bool()>& pred, int ms = 30000) { return QTest::qWaitFor(pred, ms); }
  // Relies on a click setting busy before it returns. After a click that starts nothing, this
  // succeeds at once.
  bool idle() { return wait_until([&] { return !m->busy; }); }

  void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
  void fetch() {
    click(m->fetch_button);
    ASSERT_TRUE(idle());
  }
  void choose(QComboBox* c, const std::string& label) {
    // Looks for the whole label, code included, and gives -1 when it is not offered.
    int i = c->findText(q(label));
    ASSERT_GE(i, 0) << label;
    c->setCurrentIndex(i);
  }
  std::string status() const { return s(m->status->text()); }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int i = 0; i < m->list->count(); ++i) out.push_back(s(m->list->item(i)->text()));
    return out;
  }
  std::vector<std::string> items(QComboBox* c) const {
    std::vector<std::string> out;
    for (int i = 0; i < c->count(); ++i) out.push_back(s(c->itemText(i)));
    return out;
  }
  // Working entries ("."-prefixed) left in the store.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& name : test::list_dir(store))
      if (name[0] == '.') out.push_back(name);
    return out;
  }
  // Chooses `file` in the import dialog by typing its path, as a reader would.
  void import_through_dialog(const fs::path& file) {
    // Set up before the click below, which does not return until the dialog has closed.
    WhenModal<QFileDialog> driver([&](QFileDialog* d) {
      dialog_title = s(d->windowTitle());
      dialog_filters = d->nameFilters();
      dialog_parent = d->parentWidget();
      // This is the object name of the line edit in Qt's own file dialog. If it is absent, the
      // dialog is rejected so that the test goes on to fail instead of hanging.
      auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      if (!name) {
        d->reject();
        return;
      }
      name->setFocus();
      name->setText(q(file.string()));
      // Return accepts the typed path, which ends the dialog's loop and lets the click below
      // return.
      QTest::keyClick(name, Qt::Key_Return);
    });
    click(m->import_button);
    ASSERT_TRUE(driver.seen());
    ASSERT_TRUE(idle());
  }

  HttpsServer server;
  test::ScopedEnv ca_;
  test::ScopedEnv index_;
  TempDir tmp;
  fs::path store;
  std::unique_ptr<ZemoEngine> engine;
  QWidget* window = nullptr;
  ModelManager* m = nullptr;
  int changes = 0;
  bool busy_at_change = false;
  // Starts at -1 so that a callback that never ran differs from one that saw an empty list.
  int rows_at_change = -1;
  std::string dialog_title;
  QStringList dialog_filters;
  QWidget* dialog_parent = nullptr;
};

TEST_F(Manager, OpensWithTheListAndWithoutTheNetwork) {
  // Written after SetUp built the engine, so the row can appear only if the store is read again.
  // The metadata alone is enough for a pair to be listed, as no model files are made here.
  fs::create_directories(store / "en_zh");
  test::write_file(store / "en_zh" / "metadata.json", R"({"from_code": "en", "to_code": "zh", "package_version": "1.9"})");
  start();
  EXPECT_EQ(s(window->windowTitle()), "Zemo · 离线语言包");
  EXPECT_EQ(window->minimumSize(), QSize(580, 420));
  EXPECT_EQ(window->size(), QSize(680, 520));
  EXPECT_EQ(status(), "可先导入 .argosmodel 文件，或获取可下载目录。");
  EXPECT_EQ(rows(), std::vector<std::string>{"en → zh   v1.9"});
  EXPECT_FALSE(m->cancel_button->isEnabled());
  EXPECT_EQ(m->progress->minimum(), 0);
  EXPECT_EQ(m->progress->maximum(), 100);
  EXPECT_EQ(m->source->count(), 0);
  // Every control carries a name for screen readers.
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QListWidget*>(w) ||
        qobject_cast<QProgressBar*>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
  }
  // Exactly one thread may carry the name. It is polled because a new thread may not have its name
  // yet.
  EXPECT_TRUE(wait_until([] {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), "zemo-models") == 1;
  }));

  // The download button before any catalogue stays offline too.
  click(m->download_button);
  EXPECT_EQ(status(), "请先点击“获取目录”，再选择语言。");
  EXPECT_FALSE(m->busy);
  // The server logs requests, so an empty log shows that neither opening nor the refused download
  // went out.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Manager, FetchBuildsTheLabelsAndKeepsAChoiceThatRemains) {
  // The https links are never followed here, as the test only fetches the catalogue. Three entries
  // give two directions because the http one is dropped, and en, de and fr still make three
  // languages.
  serve_index(nlohmann::json::array({entry("en", "de", "https://x/1", "English", "German"),
                                     entry("de", "fr", "https://x/2", "Deutsch", "French"),
                                     entry("en", "fr", "http://plain/3", "English", "French")}));
  start();
  // Checked without waiting, so the status and the cancel button must change within the click
  // itself and not when the worker reports.
  click(m->fetch_button);
  EXPECT_EQ(status(), "正在获取模型目录…");
  EXPECT_TRUE(m->cancel_button->isEnabled());
  ASSERT_TRUE(idle());
  EXPECT_EQ(server.hits("/index.json"), 1u);
  EXPECT_FALSE(m->cancel_button->isEnabled());
  // The http-only entry is gone; "German" as a target wins over "Deutsch".
  EXPECT_EQ(status(), "目录已更新：3 种语言，2 个直接翻译方向。");
  std::vector<std::string> want = {"English (en)", "French (fr)", "German (de)"};
  EXPECT_EQ(items(m->source), want);
  EXPECT_EQ(items(m->target), want);
  EXPECT_EQ(s(m->source->currentText()), "English (en)");
  EXPECT_EQ(s(m->target->currentText()), "English (en)");  // no Chinese: the first label

  // English on both sides.
  click(m->download_button);
  EXPECT_EQ(status(), "请选择不同的原文与目标语言。");
  EXPECT_FALSE(m->busy);
  // Still the one catalogue request from before, so the refused choice sent nothing.
  EXPECT_EQ(server.seen().size(), 1u);

  // Fetching again keeps choices still offered and re-picks the others.
  serve_index(nlohmann::json::array({entry("de", "zh", "https://x/4", "German", "Chinese"),
                                     entry("en", "zh", "https://x/5", "English", "Chinese")}));
  // German is still offered after the second fetch and must stay. French is not, so the target has
  // to be picked anew.
  choose(m->source, "German (de)");
  choose(m->target, "French (fr)");
  fetch();
  EXPECT_EQ(items(m->source), (std::vector<std::string>{"Chinese (zh)", "English (en)", "German (de)"}));
  EXPECT_EQ(s(m->source->currentText()), "German (de)");
  EXPECT_EQ(s(m->target->currentText()), "Chinese (zh)");
  EXPECT_EQ(status(), "目录已更新：3 种语言，2 个直接翻译方向。");
}

TEST(Labels, NamesOrderAndFallbacks) {
  struct Case {
    std::vector<nlohmann::ordered_json> entries;
    // Each expected pair is the shown label and its code. Sorting goes by name alone and is
    // stable: zt and zh are both "Chinese", and zt stays first because it was met first, although
    // its code sorts later.
    std::vector<std::pair<std::string, std::string>> labels;
  } cases[] = {
      {{{{"from_code", "en"}, {"from_name", "English"}, {"to_code", "zh"}, {"to_name", "Chinese"}}},
       {{"Chinese (zh)", "zh"}, {"English (en)", "en"}}},
      // No names: the codes; a target name overrides a source name.
      {{{{"from_code", "pb"}, {"to_code", "en"}}, {{"from_code", "en"}, {"from_name", "Inglés"}, {"to_code", "pb"}}},
       {{"en (en)", "en"}, {"pb (pb)", "pb"}}},
      {{{{"from_code", "en"}, {"from_name", "English"}, {"to_code", "de"}, {"to_name", "Englisch"}},
        {{"from_code", "de"}, {"from_name", "German"}, {"to_code", "en"}, {"to_name", "Anglais"}}},
       {{"Anglais (en)", "en"}, {"Englisch (de)", "de"}}},
      // Equal names keep their first order (sources first); code point order otherwise.
      {{{{"from_code", "zt"}, {"from_name", "Chinese"}, {"to_code", "ar"}, {"to_name", "Ärabic"}},
        {{"from_code", "zh"}, {"from_name", "Chinese"}, {"to_code", "az"}, {"to_name", "Zed"}}},
       {{"Chinese (zt)", "zt"}, {"Chinese (zh)", "zh"}, {"Zed (az)", "az"}, {"Ärabic (ar)", "ar"}}},
      // A name that is not text counts as absent.
      {{{{"from_code", "en"}, {"from_name", 7}, {"to_code", "fr"}, {"to_name", nullptr}}},
       {{"en (en)", "en"}, {"fr (fr)", "fr"}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogue_labels(c.entries), c.labels) << c.entries.size();
}

TEST(Texts, ProgressAndRows) {
  EXPECT_EQ(progress_text({"en", "zh", 12939427, 89128960}), "en → zh · 12.3 MB / 85.0 MB");
  // 12939427 of 89128960 bytes is 14.52 percent, so the value is cut to 14 where rounding would
  // give 15. The text counts in units of 1048576 bytes: 12.34 is shown as 12.3.
  EXPECT_EQ(progress_value({"en", "zh", 12939427, 89128960}), 14);
  // A total of 0 means the size is not known. The text then drops the second figure and the bar
  // stays at 0, with no division by the total.
  EXPECT_EQ(progress_text({"en", "zh", 5242880, 0}), "en → zh · 5.0 MB");
  EXPECT_EQ(progress_value({"en", "zh", 5242880, 0}), 0);
  EXPECT_EQ(progress_value({"en", "zh", 10, 10}), 100);
  EXPECT_EQ(pair_row({"en", "zh", "1.9", "/x"}), "en → zh   v1.9");
  EXPECT_EQ(pair_row({"zh", "en", "", "/x"}), "zh → en   v");
}

TEST_F(Manager, DownloadsThroughAPivotAndCallsBackAtOnce) {
  server.route("/en_de", HttpsServer::bytes(test::package_bytes("en", "de")));
  server.route("/de_fr", HttpsServer::bytes(test::package_bytes("de", "fr")));
  // No entry goes from en to fr directly, so the only route is en to de and then de to fr.
  serve_index(nlohmann::json::array({entry("en", "de", server.url("/en_de"), "English", "German"),
                                     entry("de", "fr", server.url("/de_fr"), "German", "French")}));
  start();
  fetch();
  choose(m->source, "English (en)");
  choose(m->target, "French (fr)");
  click(m->download_button);
  EXPECT_EQ(status(), "正在准备下载…");
  // Waits for the callback and not for idle, because the two come at different moments and the
  // status is to be read at the first.
  ASSERT_TRUE(wait_until([&] { return changes == 1; })) << status();
  // The callback came with the completion, while the list's refresh was still to run.
  EXPECT_TRUE(busy_at_change);
  // The list was still empty when the callback ran, so a callback must ask the engine, not the
  // window, what is installed.
  EXPECT_EQ(rows_at_change, 0);
  EXPECT_EQ(status(), "完成。可返回阅读窗口翻译。");
  EXPECT_EQ(m->progress->value(), 0);
  ASSERT_TRUE(idle());
  EXPECT_EQ(rows(), (std::vector<std::string>{"de → fr   v1.0", "en → de   v1.0"}));
  std::vector<std::string> fetched;
  for (const auto& seen : server.seen())
    if (seen.path != "/index.json") fetched.push_back(seen.path);
  // Packages are fetched in the order of the route. The rows above are sorted instead, which puts
  // de → fr first.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/en_de", "/de_fr"}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(engine->installed_pairs().size(), 2u);

  // Now reachable: nothing more is fetched, and it still counts as done.
  server.clear_log();
  click(m->download_button);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(server.seen().empty());
  // The callback also runs when there was nothing left to download.
  EXPECT_EQ(changes, 2);
}

TEST_F(Manager, ProgressThenCancelMidDownloadLeavesNothing) {
  write_toy_package(tmp / "en_fr.argosmodel");
  std::string package = test::read_file(tmp / "en_fr.argosmodel");
  // The package has to be larger than what the stalled server sends, or the download could finish
  // before it is cancelled.
  ASSERT_GT(package.size(), 2u << 20);
  // One whole chunk arrives, then the server goes silent.
  server.route("/en_fr", server.stall(package.size(), (1u << 20) + 4096));
  serve_index(nlohmann::json::array({entry("en", "fr", server.url("/en_fr"), "English", "French")}));
  start();
  fetch();
  // Only the target is chosen, as the source already stands on the first label, English.
  choose(m->target, "French (fr)");
  click(m->download_button);
  char total[32];
  std::snprintf(total, sizeof total, "%.1f", package.size() / 1048576.0);
  // The server sends 4096 bytes beyond the first 1 MiB, yet exactly 1.0 MB is shown, since
  // progress moves by whole chunks and the second never fills.
  ASSERT_TRUE(wait_until([&] { return status() == "en → fr · 1.0 MB / " + std::string(total) + " MB"; })) << status();
  // The percentage is cut, not rounded: a package of exactly 3 MiB would show 33.
  EXPECT_EQ(m->progress->value(), static_cast<int>(100.0 * 1048576 / package.size()));

  // While the job runs every other button does nothing.
  server.clear_log();
  test::write_file(tmp / "x.argosmodel", "x");
  // This row matches nothing in the store, so any refresh would remove it. Selecting it also gives
  // the remove button something to ask about.
  m->list->addItem(QStringLiteral("stale row"));
  m->list->setCurrentRow(0);
  std::string shown = status();
  bool dialog = false;
  {
    // File dialogs and message boxes are both QDialogs, so this catches whichever a button might
    // wrongly open, and dismisses it so that the test cannot hang.
    WhenModal<QDialog> guard([&](QDialog* d) {
      dialog = true;
      d->reject();
    });
    for (QPushButton* b : {m->fetch_button, m->download_button, m->import_button, m->refresh_button, m->remove_button})
      click(b);
  }
  EXPECT_FALSE(dialog);
  EXPECT_EQ(status(), shown);
  EXPECT_TRUE(server.seen().empty());
  EXPECT_EQ(m->list->count(), 1);

  EXPECT_TRUE(m->cancel_button->isEnabled());
  // The server is silent at this point, so the job has to notice the flag without any new data
  // arriving.
  click(m->cancel_button);
  ASSERT_TRUE(idle());
  EXPECT_EQ(status(), "下载已取消。");
  EXPECT_FALSE(m->cancel_button->isEnabled());
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(m->list->count(), 1);  // a failure refreshes nothing
  // Lists everything, including dot-prefixed working entries, so a partly fetched file would be
  // found.
  EXPECT_TRUE(test::list_dir(store).empty());

  // The next job starts with the flag cleared.
  server.route("/en_fr", HttpsServer::bytes(package));
  click(m->download_button);
  ASSERT_TRUE(idle());
  EXPECT_EQ(status(), "完成。可返回阅读窗口翻译。");
  EXPECT_EQ(rows(), std::vector<std::string>{"en → fr   v1.0"});
  // Translating shows that the installed package really works and is not merely listed. The
  // expected text is what the toy model yields.
  EXPECT_EQ(engine->translate("Hello, how are you?", "en", "fr"), "Il sera comment vous êtes ?");
}

TEST_F(Manager, ClosingDuringADownloadCancelsAndClosesAtOnce) {
  write_toy_package(tmp / "en_fr.argosmodel");
  std::string package = test::read_file(tmp / "en_fr.argosmodel");
  server.route("/en_fr", server.stall(package.size(), 1000));
  serve_index(nlohmann::json::array({entry("en", "fr", server.url("/en_fr"), "English", "French")}));
  start();
  fetch();
  choose(m->target, "French (fr)");
  click(m->download_button);
  // Makes sure the request has reached the server, so that the close falls in the middle of a
  // download.
  ASSERT_TRUE(wait_until([&] { return server.hits("/en_fr") == 1; }));
  // Turns null once the widget is deleted, whereas the raw window pointer would be left dangling.
  QPointer<QWidget> w(window);
  // What the window's close button sends.
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(m->closed);
  EXPECT_TRUE(m->cancel->load());
  EXPECT_FALSE(w->isVisible());
  // The limit is much shorter than the one for the pool, as the window must not wait for the
  // download to end.
  ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 5000));
  // The download noticed the flag and cleaned up behind itself.
  EXPECT_TRUE(m->pool->wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(test::list_dir(store).empty());
  EXPECT_EQ(changes, 0);
  // Nothing more is shown or started.
  m->fetch_catalog();
  m->_poll();
  // One hit is the fetch from before closing, so the direct call above must not have added
  // another.
  EXPECT_EQ(server.hits("/index.json"), 1u);
}

TEST_F(Manager, ImportsAGoodArchiveAndRefusesAHostileOne) {
  // Hostile: a path that climbs out of the store.
  test::write_zip(tmp / "evil.argosmodel", {{"en_fr/metadata.json", R"({"from_code": "en", "to_code": "fr"})"},
                                            {"en_fr/model/model.bin", "w"},
                                            {"en_fr/sentencepiece.model", "s"},
                                            {"../escaped", "x"}});
  test::write_file(tmp / "garbage.argosmodel", "not a zip at all");
  write_toy_package(tmp / "en_fr.argosmodel");
  start();

  // The archive has the metadata, model and sentencepiece entries in place, so the climbing path
  // is what gets it refused.
  import_through_dialog(tmp / "evil.argosmodel");
  EXPECT_EQ(dialog_title, "导入离线模型");
  EXPECT_EQ(dialog_filters, QStringList{QStringLiteral("Argos model (*.argosmodel)")});
  EXPECT_EQ(dialog_parent, window);
  EXPECT_EQ(status(), "模型包包含不安全路径。");
  import_through_dialog(tmp / "garbage.argosmodel");
  // The wording for a broken archive is left open. It only has to say something, and not report
  // success.
  EXPECT_FALSE(status().empty());
  EXPECT_NE(status(), "完成。可返回阅读窗口翻译。");
  // With the next two checks this covers both places "../escaped" could reach: tmp if unpacked
  // from the store itself, or the store if unpacked from a directory inside it.
  EXPECT_TRUE(test::list_dir(store).empty());
  EXPECT_FALSE(fs::exists(tmp / "escaped"));
  EXPECT_FALSE(fs::exists(store.parent_path() / "escaped"));
  EXPECT_EQ(changes, 0);

  // A dialog dismissed starts nothing.
  {
    WhenModal<QFileDialog> driver([](QFileDialog* d) { d->reject(); });
    click(m->import_button);
    ASSERT_TRUE(driver.seen());
    // Needs no wait, as a started job would have set busy before the click returned.
    EXPECT_FALSE(m->busy);
  }

  import_through_dialog(tmp / "en_fr.argosmodel");
  ASSERT_TRUE(idle());
  EXPECT_EQ(status(), "完成。可返回阅读窗口翻译。");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(rows(), std::vector<std::string>{"en → fr   v1.0"});
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::exists(tmp / "en_fr.argosmodel"));  // the chosen file is left as it was

  // The same pair again is refused by the store.
  import_through_dialog(tmp / "en_fr.argosmodel");
  EXPECT_EQ(status(), "该语言对已安装；请先移除再安装新版本。");
  // A refused import does not run the callback, so the count stays at the one success.
  EXPECT_EQ(changes, 1);
}

TEST_F(Manager, RemoveAsksFirst) {
  test::make_package(store, "en", "de");
  test::make_package(store, "en", "fr");
  start();
  ASSERT_EQ(rows(), (std::vector<std::string>{"en → de   v1.0", "en → fr   v1.0"}));

  // Nothing selected: no question.
  {
    // If a dialog did open, this would dismiss it, and the test would fail on seen() instead of
    // hanging.
    WhenModal<QDialog> guard([](QDialog* d) { d->reject(); });
    click(m->remove_button);
    EXPECT_FALSE(guard.seen());
  }

  // Row 1 is en → fr, and the question below must name that pair.
  m->list->setCurrentRow(1);
  std::string asked;
  {
    WhenModal<QMessageBox> driver([&](QMessageBox* box) {
      asked = s(box->windowTitle()) + "|" + s(box->text());
      // Clicking a button of the box ends its loop, and only then does the outer click return.
      box->button(QMessageBox::No)->click();
    });
    click(m->remove_button);
    ASSERT_TRUE(driver.seen());
  }
  EXPECT_EQ(asked, "移除模型|移除 en → fr？可重新下载。");
  EXPECT_FALSE(m->busy);
  EXPECT_TRUE(fs::exists(store / "en_fr"));
  EXPECT_EQ(changes, 0);

  {
    WhenModal<QMessageBox> driver([&](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    click(m->remove_button);
    ASSERT_TRUE(driver.seen());
  }
  ASSERT_TRUE(wait_until([&] { return changes == 1; }));
  // The callback comes before the list is refreshed, so the rows may be read only after this
  // second wait.
  ASSERT_TRUE(idle());
  EXPECT_FALSE(fs::exists(store / "en_fr"));
  EXPECT_TRUE(fs::exists(store / "en_de"));
  EXPECT_EQ(rows(), std::vector<std::string>{"en → de   v1.0"});
  EXPECT_EQ(status(), "完成。可返回阅读窗口翻译。");

  // A refresh shows what another program changed.
  test::make_package(store, "de", "en");
  click(m->refresh_button);
  ASSERT_TRUE(idle());
  EXPECT_EQ(rows(), (std::vector<std::string>{"de → en   v1.0", "en → de   v1.0"}));
  // Refreshing rereads the store but does not count as a change, even when the rows differ.
  EXPECT_EQ(changes, 1);
}

TEST_F(Manager, AGarbageCatalogueChangesOnlyTheStatus) {
  // One good entry first, so that there is something for the failed fetches to lose.
  serve_index(nlohmann::json::array({entry("en", "de", "https://x/1", "English", "German")}));
  start();
  fetch();
  ASSERT_EQ(items(m->source).size(), 2u);
  // The answers fail in different ways: cut-off JSON, bytes that are not text, an HTTP error, and
  // a body one byte over the cap. The binary one passes its length of 11 because it contains a
  // zero byte, which would otherwise end the string after two.
  struct Case {
    const char* what;
    HttpsServer::Handler handler;
  } cases[] = {
      {"not JSON", HttpsServer::bytes("{\"from_code\": \"en\", \"to")},
      {"binary", HttpsServer::bytes(std::string("\xff\xfe\x00\x01garbage", 11))},
      {"an error status", HttpsServer::status(500)},
      {"larger than the cap", HttpsServer::huge(INDEX_CAP + 1)},
  };
  for (auto& c : cases) {
    server.route("/index.json", c.handler);
    fetch();
    EXPECT_FALSE(status().empty()) << c.what;
    // rfind from position 0 can only match at the very start, so npos means the status does not
    // begin with the success text.
    EXPECT_EQ(status().rfind("目录已更新", 0), std::string::npos) << c.what << ": " << status();
    EXPECT_EQ(m->catalogue.size(), 1u) << c.what;
    EXPECT_EQ(items(m->source).size(), 2u) << c.what;
  }

  // Valid JSON, but nothing usable in it: an empty catalogue and empty choosers.
  serve_index({{"from_code", "en"}});
  fetch();
  EXPECT_EQ(status(), "目录已更新：0 种语言，0 个直接翻译方向。");
  EXPECT_TRUE(items(m->source).empty());
  EXPECT_EQ(s(m->source->currentText()), "");
  // Each element is unusable in its own way: three are not objects, two have a code that is not
  // accepted, and the last gives its links as a string and not a list. They are skipped one by one
  // without failing the fetch.
  serve_index(nlohmann::json::array({1, "x", nullptr, entry("auto", "en", "https://x"), entry("en", "en-x!", "https://x"),
                                     {{"from_code", "en"}, {"to_code", "de"}, {"package_version", "1.0"},
                                      {"links", "https://not-a-list"}}}));
  fetch();
  EXPECT_EQ(status(), "目录已更新：0 种语言，0 个直接翻译方向。");
  click(m->download_button);
  // An emptied catalogue is treated like one never fetched.
  EXPECT_EQ(status(), "请先点击“获取目录”，再选择语言。");
}

TEST_F(Manager, LabelsAndButtonsAreReadAsShownOverTheAccessibilityBus) {
  test::make_package(store, "en", "fr");
  server.route("/index.json", HttpsServer::status(500));
  start();
  // Reports each unread text as its own failure, so one run shows them all, and returns the status
  // line as the accessibility bus gives it.
  auto read_all = [&](const QWidget* w, const std::string& state) {
    std::string error;
    auto tree = test::accessibility_tree(&error);
    EXPECT_FALSE(tree.empty()) << error;
    for (const auto& f : test::unread_texts(w, tree)) ADD_FAILURE() << state << ": " << f;
    auto* n = test::described(tree, "label", "状态");
    return n ? n->name : std::string("(no status line)");
  };
  EXPECT_EQ(read_all(window, "open"), "可先导入 .argosmodel 文件，或获取可下载目录。");
  fetch();
  // If the opening text were still shown, the next comparison could pass without the bus having
  // passed on any change.
  ASSERT_NE(status().rfind("可先导入", 0), 0u);
  EXPECT_EQ(read_all(window, "failed fetch"), status());

  m->list->setCurrentRow(0);
  WhenModal<QMessageBox> driver([&](QMessageBox* box) {
    // Runs inside the box's own loop. Waiting here lets the driver's timer fire again, and its
    // seen_ flag keeps this from starting twice.
    if (QTest::qWaitForWindowExposed(box, 5000)) read_all(box, "removal question");
    box->button(QMessageBox::No)->click();
  });
  click(m->remove_button);
  ASSERT_TRUE(driver.seen());
}

TEST_F(Manager, OpenManagerOncePerHostWindow) {
  // These hosts stand in for the fixture's window. m stays null, so TearDown closes nothing and
  // the test must do so itself.
  QWidget host, other;
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 10000));
  ModelManager* first = open_manager(&host, engine.get());
  ASSERT_TRUE(first->window);
  // The window has the host as its parent and is still a top-level window, not a widget embedded
  // in it.
  EXPECT_TRUE(first->window->isWindow());
  EXPECT_EQ(first->window->parentWidget(), &host);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(first->window, 10000));
  ASSERT_TRUE(wait_until([&] { return !first->busy; }));

  // Activating the host first takes the focus away, so the check below shows that the second
  // open_manager brought the window back to the front.
  host.activateWindow();
  ASSERT_TRUE(wait_until([&] { return host.isActiveWindow(); }));
  EXPECT_EQ(open_manager(&host, engine.get()), first);
  EXPECT_TRUE(wait_until([&] { return first->window && first->window->isActiveWindow(); }));
  EXPECT_EQ(host.findChildren<ModelManager*>().size(), 1);

  ModelManager* elsewhere = open_manager(&other, engine.get());
  EXPECT_NE(elsewhere, first);

  QPointer<QWidget> w(first->window);
  w->close();
  ASSERT_TRUE(wait_until([&] { return w.isNull(); }, 5000));
  ModelManager* second = open_manager(&host, engine.get());
  EXPECT_NE(second, first);
  // first is still read after its window is gone: closing ends the window, while the manager
  // object stays with the host.
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(second->closed);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(second->window, 10000));

  ASSERT_TRUE(wait_until([&] { return !second->busy; }));
  // Each manager's pool must be idle before the test ends, because TearDown then destroys the
  // engine they share.
  for (ModelManager* mm : {second, elsewhere}) {
    mm->close();
    EXPECT_TRUE(mm->pool->wait_idle(std::chrono::seconds(30)));
  }
  EXPECT_TRUE(first->pool->wait_idle(std::chrono::seconds(30)));
}

TEST_F(Manager, AHostThatGoesTakesTheManagerAlong) {
  test::make_package(store, "en", "de");
  // The host goes inside the import dialog, inside the removal question, and
  // inside the change callback after a removal.
  for (const char* when : {"import", "question", "callback"}) {
    // Allocated with new because it is deleted in the middle of the test, by the driver or by the
    // callback.
    auto* host = new QWidget;
    host->show();
    bool in_callback = std::string(when) == "callback";
    // The callback captures loop variables by reference, so the turn may not end before the
    // manager is gone, which the last wait checks.
    ModelManager* mm = open_manager(host, engine.get(), [&] {
      if (in_callback) delete host;
    });
    // Each turn needs the one installed pair. The first two leave it alone, so the turn that
    // removes it has to come last.
    ASSERT_TRUE(wait_until([&] { return !mm->busy && mm->list->count() == 1; })) << when;
    mm->list->setCurrentRow(0);
    QPointer<ModelManager> alive(mm);
    WhenModal<QDialog> driver([&](QDialog* d) {
      if (in_callback) {
        qobject_cast<QMessageBox*>(d)->button(QMessageBox::Yes)->click();
      } else {
        // Deletes the host while the manager is still waiting in its dialog, so once that loop
        // returns the manager must not touch itself. The driver's timer has no parent and survives
        // this.
        delete host;
      }
    });
    click(std::string(when) == "import" ? mm->import_button : mm->remove_button);
    EXPECT_TRUE(driver.seen()) << when;
    EXPECT_TRUE(wait_until([&] { return alive.isNull(); })) << when;
  }
  // Only the removal that was answered took place.
  EXPECT_TRUE(engine->installed_pairs().empty());
}

}  // namespace
}  // namespace zemo::manager
