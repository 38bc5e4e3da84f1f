// Rendering of the display state, the reading-aid buttons, look-ups against
// a local HTTPS server, the Chinese toggle, reading aloud, captures, and
// pictures of the window in its main states.
#include <QScreen>

#include <condition_variable>

#include "desktop/core/context.h"
#include "tests/download/server.h"
#include "tests/ui/fixture.h"

namespace zemo::desktop::test {
namespace {

using zemo::test::HttpsServer;

// Extends the client fixture with a local HTTPS server. A test that only renders calls start();
// one whose look-ups should reach the server sets its routes and calls start_local() instead.
class Render : public ClientTest {
 protected:
  // The variable is set while the fixture is being built, so it is in place before any test body
  // starts the client and sends a request to the server.
  Render() : ca_("ZEMO_CA_BUNDLE", zemo::test::certificates().ca.string()) {}
  // The look-ups' requests go to the local server, path and query kept.
  void start_local() {
    start([this](AppOptions& o) {
      // The lambda captures the fixture, so it can use the server and log the address the client
      // asked for, as it was before the swap of host.
      o.integrations.fetch = [this](const zemo::desktop::Request& r, double) {
        zemo::desktop::Request copy = r;
        auto path = copy.url.find('/', std::string("https://").size());
        copy.url = server.url(copy.url.substr(path));
        seen_urls.push_back(r.url);
        // The number the client passes is ignored and 3 is used for each request.
        return _fetch(copy, 3);
      };
    });
  }
  // Builds a plain English to Chinese result without reading, entry, note or context, so a test
  // adds just the parts it is about.
  DisplayState english(const std::string& text, const std::string& translation) {
    DisplayState st;
    st.text = text;
    st.translation = translation;
    st.source = "en";
    st.target = "zh";
    return st;
  }
  // Splits the output at line breaks and keeps empty lines, since the blank lines between blocks
  // are part of what is checked. Empty output gives one empty string, not an empty vector.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all = output();
    size_t start = 0;
    // The loop runs one step past the last character so that a final line without a line break is
    // also stored: "a\nb" gives "a" and "b".
    for (size_t i = 0; i <= all.size(); ++i)
      if (i == all.size() || all[i] == '\n') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    return out;
  }
  // The style of the first character of line `n`.
  std::string style_of_line(int n) {
    // Line `n` must exist, as ls[i] is not range-checked.
    int pos = 0;
    auto ls = lines();
    for (int i = 0; i < n; ++i) pos += static_cast<int>(q(ls[i]).size()) + 1;
    // value(0) gives an empty value when the position has no style, so an unstyled line fails the
    // comparison instead of crashing.
    return s(app->output->styles_at(pos).value(0));
  }
  HttpsServer server;
  Env ca_;
  // The addresses as the client wrote them, before the host is swapped. An empty list therefore
  // means that no look-up went out.
  std::vector<std::string> seen_urls;
};

TEST_F(Render, FullStateInOrderWithSlangEntryNoteAndContext) {
  start();
  // The state holds only the term and its translation; the slang explanation and its link,
  // expected further down, are added by the rendering itself.
  DisplayState st = english("rizz", "魅力");
  LookupEntry e;
  e.source = "Free Dictionary API · 社区词典，非牛津";
  e.phonetic = "/rɪz/";
  e.definitions = {"charm", "appeal"};
  e.examples = {"He has rizz."};
  e.url = "https://en.wiktionary.org/wiki/rizz#English";
  st.entry = e;
  st.note = "社区释义可补充新词，需结合语境判断。";
  st.context = "一个解释";
  app->_render(st);
  // The empty strings are the blank lines between blocks. The order is translation, slang
  // explanation, dictionary entry, note, then the AI context under its own heading.
  std::vector<std::string> want = {
      "魅力", "",
      "rizz · 吸引人的魅力，尤其指恋爱或调情时的吸引力；rizz up 可指施展魅力追求某人。属于非正式用语。",
      "Merriam-Webster · 中文概述，非官方译文 ↗", "", "Free Dictionary API · 社区词典，非牛津", "/rɪz/", "• charm",
      "• appeal", "例：He has rizz.", "查看来源 ↗", "", "社区释义可补充新词，需结合语境判断。", "",
      "AI 解释 · 非词典认证", "一个解释"};
  EXPECT_EQ(lines(), want);
  // The indexes point into the list above: 0 is the translation, 2 the slang text, 3 its link, 5
  // the entry's source, 6 the phonetic, 9 the example and 14 the AI heading.
  EXPECT_EQ(style_of_line(0), "result");
  EXPECT_EQ(style_of_line(2), "accent");
  EXPECT_EQ(style_of_line(3), "link");
  EXPECT_EQ(style_of_line(5), "meta");
  EXPECT_EQ(style_of_line(6), "plain");
  EXPECT_EQ(style_of_line(9), "meta");
  EXPECT_EQ(style_of_line(14), "meta");
  EXPECT_EQ(shown_extras(), (std::vector<std::string>{"oxford", "cambridge", "community", "context"}));
  // The size is checked before the look-ups by key, because operator[] would add an absent key and
  // so change the count.
  EXPECT_EQ(app->_links.size(), 2u);
  // Numbers follow the order on the page: the slang link stands above the entry's link, so it gets
  // 0.
  EXPECT_EQ(app->_links["link-0"], "https://www.merriam-webster.com/slang/rizz");
  EXPECT_EQ(app->_links["link-1"], e.url);

  // A press on a link opens it; the pointer is a hand over it and an arrow elsewhere.
  QTextCursor c = app->output->document()->find(QStringLiteral("Merriam-Webster"));
  // find() returns a null cursor when the text is absent, and a position taken from that would be
  // meaningless.
  ASSERT_FALSE(c.isNull());
  // Two characters into the match, so that the point worked out below lies inside the link and not
  // on its edge.
  c.setPosition(c.selectionStart() + 2);
  QRect r = app->output->cursorRect(c);
  // cursorRect() describes the thin caret between two characters. Moving 8 pixels to the right
  // puts the point on a glyph.
  QPoint on_link = r.center() + QPoint(8, 0);
  QTest::mouseMove(app->output->viewport(), on_link);
  ASSERT_TRUE(wait_until([&] { return app->output->viewport()->cursor().shape() == Qt::PointingHandCursor; }, 5000));
  // The lower left corner of the view is away from the link, so the hand has to change back to an
  // arrow.
  QTest::mouseMove(app->output->viewport(), QPoint(5, app->output->viewport()->height() - 5));
  ASSERT_TRUE(wait_until([&] { return app->output->viewport()->cursor().shape() == Qt::ArrowCursor; }, 5000));
  QTest::mouseClick(app->output->viewport(), Qt::LeftButton, {}, on_link);
  // One press must open exactly one address. The assertion also guards the index on the next line.
  ASSERT_EQ(rec.opened.size(), 1u);
  EXPECT_EQ(rec.opened[0], "https://www.merriam-webster.com/slang/rizz");
  click(app->extra_button("cambridge"));
  EXPECT_EQ(rec.opened.back(), "https://dictionary.cambridge.org/dictionary/english-chinese-simplified/rizz");
}

// Runs one client through a table of states. Each state follows another without a restart, so
// buttons left visible from the previous state would fail the case as well.
TEST_F(Render, ButtonsFollowTheState) {
  start();
  struct Case {
    DisplayState state;
    std::vector<std::string> buttons;
    std::string chinese_label;
  };
  DisplayState reading;
  // "行" has more than one reading, which the check for alternatives further down depends on.
  reading.text = "行";
  reading.reading = make("行");
  reading.source = "zh";
  reading.target = "zh";
  DisplayState from_chinese;
  from_chinese.text = std::string("这是一个很长的中文句子") + "共有二十五个汉字组成为了测试这个规则";  // 29
  from_chinese.translation = "x";
  from_chinese.source = "zh";
  DisplayState twenty_five;
  // Twice ten characters plus five make 25. This case and the one of 29 both expect no "zdic"
  // button, while the single "行" gets one. The source "zt" is treated as Chinese just like "zh".
  twenty_five.text = "一二三四五六七八九十一二三四五六七八九十一二三四五";
  twenty_five.translation = "x";
  twenty_five.source = "zt";
  DisplayState french;
  french.text = "bonjour";
  french.translation = "hello";
  french.source = "fr";
  DisplayState text_only;
  text_only.text = "hello";
  // The two English cases differ in length: "take off" is offered the dictionaries, the six-word
  // sentence only the context button. An empty label means that the case has no Chinese button to
  // check.
  Case cases[] = {
      {reading, {"chinese", "zdic"}, "译成英语"},
      {twenty_five, {"chinese"}, "查读音"},
      {from_chinese, {"chinese"}, "查读音"},
      {french, {"context"}, ""},
      {english("the book is on the table", "书"), {"context"}, ""},
      {english("take off", "起飞"), {"oxford", "cambridge", "community", "context"}, ""},
      {text_only, {}, ""},
      {DisplayState{}, {}, ""},
  };
  for (const auto& c : cases) {
    app->_render(c.state);
    // The comparison covers the order of the buttons too. The fallback text names the state
    // without any text if it fails.
    EXPECT_EQ(shown_extras(), c.buttons) << c.state.text.value_or("(empty)");
    if (!c.chinese_label.empty()) EXPECT_EQ(s(app->extra_button("chinese")->text()), c.chinese_label);
  }
  // A reading's pinyin leads in the large accent style, then the alternatives, then the note.
  app->_render(reading);
  auto ls = lines();
  ASSERT_GE(ls.size(), 3u);
  EXPECT_EQ(ls[0], reading.reading->pinyin());
  EXPECT_EQ(style_of_line(0), "pinyin");
  EXPECT_NE(ls[1].find("  /  "), std::string::npos);
  EXPECT_EQ(ls[2], "离线注音 · 多音字需结合语境");
  EXPECT_EQ(style_of_line(2), "meta");
  // The state itself still has the target "zh". The label changes from 译成英语 to 译成法语 because it
  // follows the language chosen in the window.
  choose(app->target, "法语");
  app->_render(reading);
  EXPECT_EQ(s(app->extra_button("chinese")->text()), "译成法语");
  // Links are numbered afresh for each rendering.
  app->_render(english("rizz", "魅力"));
  // Had the numbering gone on from the first rendering, this link would be "link-1" and the old
  // one would still be in the map. The space in "no cap" becomes a hyphen in the address.
  app->_render(english("no cap", "真的"));
  ASSERT_EQ(app->_links.size(), 1u);
  EXPECT_EQ(app->_links.begin()->first, "link-0");
  EXPECT_EQ(app->_links.begin()->second, "https://www.merriam-webster.com/slang/no-cap");
}

// Follows one word from reading to translation and back. Each click changes the preference and
// runs the request again, so the test waits for _busy to clear before it looks at the result.
TEST_F(Render, ChineseToggleSwitchesAndRepeats) {
  // Translating "银行" needs the zh to en package; without it the first click would end in a
  // download offer instead of a translation.
  install_toy("zh", "en");
  start();
  translate_text("银行");
  ASSERT_TRUE(app->current.reading);
  click(app->extra_button("chinese"));
  EXPECT_EQ(app->preferences["chinese_action"], "translate");
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_FALSE(app->current.reading);
  EXPECT_TRUE(app->current.translation);  // through the zh->en package (the toy model's output)
  // Read back through load_preferences(), which shows that the choice was saved and not just held
  // in memory.
  EXPECT_EQ(load_preferences()["chinese_action"], "translate");
  EXPECT_EQ(shown_extras(), (std::vector<std::string>{"chinese", "zdic"}));
  // The label names what the next click does, so after a translation it offers the reading.
  EXPECT_EQ(s(app->extra_button("chinese")->text()), "查读音");
  click(app->extra_button("chinese"));
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_TRUE(app->current.reading);
}

// A reply with one entry, one meaning and one example. The part of speech is put before the
// definition, which gives "• verb · To leave the ground." in the output.
const char* kCommunity = R"([{"word": "take off", "phonetic": "/teɪk ɒf/", "meanings": [{"partOfSpeech": "verb",
  "definitions": [{"definition": "To leave the ground.", "example": "The plane took off."}]}]}])";

TEST_F(Render, CommunityLookupMergesIntoTheState) {
  server.route("/api/v2/entries/en/take off", HttpsServer::bytes(kCommunity));
  start_local();
  app->_render(english("take off", "起飞"));
  // Each look-up takes a new number from this counter; the check after the click expects it to
  // have risen by exactly one.
  long g = app->_extra_generation;
  click(app->extra_button("community"));
  EXPECT_EQ(app->_extra_generation, g + 1);
  EXPECT_EQ(status(), "正在查询…");
  ASSERT_TRUE(wait_until([&] { return status() == "查询完成"; })) << status();
  ASSERT_TRUE(app->current.entry);
  EXPECT_EQ(app->current.note, "社区释义可补充新词，需结合语境判断。");
  // The entry and the note are added to the state on display; the translation that was there must
  // survive the merge.
  EXPECT_EQ(app->current.translation, "起飞");
  EXPECT_NE(output().find("• verb · To leave the ground."), std::string::npos)
      << output() << "|" << app->current.entry->definitions.size() << "|" << (errors.empty() ? "" : errors[0]);
  EXPECT_NE(output().find("例：The plane took off."), std::string::npos);
}

TEST_F(Render, LookupFailuresBecomeNotes) {
  // The server answers, but with a body that does not parse, so the failure arises in reading the
  // reply and not in the connection.
  server.route("/api/v2/entries/en/take off", HttpsServer::bytes("<html>not json"));
  start_local();
  app->_render(english("take off", "起飞"));
  app->_lookup("community");
  ASSERT_TRUE(wait_until([&] { return status() == "查询未完成"; })) << status();
  ASSERT_TRUE(app->current.note);
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest of the text.
  EXPECT_EQ(app->current.note->rfind("社区词典：", 0), 0u);
  EXPECT_TRUE(errors.empty());

  // Oxford without an id or key: the key-missing message, nothing sent.
  app->_lookup("oxford");
  // Both failures end with the same status text. The new prefix of the note is what tells the
  // second from the first.
  ASSERT_TRUE(wait_until([&] { return app->current.note->rfind("牛津：", 0) == 0; }));
  EXPECT_EQ(*app->current.note, "牛津：" + std::string(KEY_MISSING));
  EXPECT_EQ(status(), "查询未完成");
}

TEST_F(Render, StalledAndSupersededLookupsShowNothing) {
  // This route never replies, so the community look-up is still open when the context look-up
  // takes its place.
  server.route("/api/v2/entries/en/take off", server.silent());
  server.route("/v1/chat/completions", HttpsServer::bytes(R"({"choices": [{"message": {"content": "语境说明"}}]})"));
  start_local();
  app->update_preference("api_base", server.url("/v1"));
  // The context look-up needs a stored key. Where the key store cannot save one, the test is
  // skipped, not failed.
  try {
    app->keys->save("context", "k-123");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no key store in this build: " << e.what();
  }
  app->_render(english("take off", "起飞"));
  app->_lookup("community");  // stalls
  app->_lookup("context");    // supersedes it
  ASSERT_TRUE(wait_until([&] { return status() == "查询完成"; })) << status();
  EXPECT_EQ(app->current.context, "语境说明");
  // The status and the context belong to the second look-up; the first must leave no entry in the
  // state.
  EXPECT_FALSE(app->current.entry);

  // A result that arrives after an edit is dropped silently.
  app->_lookup("community");
  EXPECT_EQ(status(), "正在查询…");
  app->input->setFocus();
  type("x");
  QTest::qWait(200);
  EXPECT_EQ(status(), "正在查询…");
}

TEST_F(Render, ContextWithoutAKeyOpensTheSettings) {
  start_local();
  app->_render(english("take off", "起飞"));
  click(app->extra_button("context"));
  // The key is looked for off the GUI thread; its absence opens the settings.
  ASSERT_TRUE(wait_until([&] { return status() == "请先在设置 › 词典 填写你的 AI 接口。"; })) << status();
  ASSERT_TRUE(app->settings_window);
  EXPECT_TRUE(app->settings_window->isVisible());
  // Every request passes through the replaced fetch and is logged there, so an empty list shows
  // that the absent key ended the look-up before anything was sent.
  EXPECT_TRUE(seen_urls.empty());
}

// With the preference on, a finished translation of a term starts an Oxford look-up by itself.
// Without a key that look-up fails, and its note and status are the sign that it ran.
TEST_F(Render, OxfordRunsAfterAnEnglishTermWhenSwitchedOn) {
  install_toy();
  start_local();
  app->update_preference("oxford_enabled", true);
  choose(app->source, "英语");
  choose(app->target, "法语");
  translate_text("table");
  ASSERT_TRUE(wait_until([&] { return status() == "查询未完成"; })) << status();  // no id or key here
  EXPECT_EQ(*app->current.note, "牛津：" + std::string(KEY_MISSING));
  // Clears the note of the first request, so the state starts empty for the sentence.
  app->current = {};
  translate_text("The book is on the table.");
  // A look-up started by mistake would replace the translation's status, so the test allows it
  // some time to do so before checking.
  QTest::qWait(200);
  EXPECT_EQ(status(), "英语 → 法语 · 本机离线翻译");
}

TEST_F(Render, ReadingAloudPicksTextLanguageAndVoice) {
  start();
  // The recorder notes speech as language, voice and text joined by "|". This English voice shows
  // up for the English text below and is left empty for the French one.
  app->update_preference("voice", "en-GB");
  choose(app->source, "英语");
  app->_replace_input("Hello there");
  click(app->speak_original_button);
  ASSERT_TRUE(wait_until([&] { return rec.spoken_copy().size() == 1; }));
  EXPECT_EQ(rec.spoken_copy()[0], "en|en-GB|Hello there");

  DisplayState st;
  st.text = "Hello there";
  st.translation = "Bonjour";
  st.source = "en";
  st.target = "fr";
  app->_render(st);
  // A finished request normally sets the output language. Here the state is rendered directly, so
  // the test sets it.
  app->output_language = "fr";
  click(app->speak_button);
  ASSERT_TRUE(wait_until([&] { return rec.spoken_copy().size() == 2; }));
  EXPECT_EQ(rec.spoken_copy()[1], "fr||Bonjour");

  // With automatic source and an empty input, detection's message reaches the error box.
  choose(app->source, "自动识别");
  app->_replace_input("");
  click(app->speak_original_button);
  ASSERT_TRUE(wait_until([&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "zemo|请输入需要识别的文字。");
  // A speech failure is shown too.
  rec.speak_hook = [] { throw std::runtime_error("系统朗读未完成。"); };
  app->_replace_input("Bonjour");
  choose(app->source, "法语");
  click(app->speak_original_button);
  // The list still holds the message about the empty input, so the new one is the second, at index
  // 1.
  ASSERT_TRUE(wait_until([&] { return errors.size() == 2; }));
  EXPECT_EQ(errors[1], "zemo|系统朗读未完成。");
}

TEST_F(Render, AutoSpeakReadsTheSourceAfterAResult) {
  start();
  click(app->auto_speak);
  EXPECT_EQ(load_preferences()["auto_speak"], true);
  choose(app->target, "英语");
  translate_text("hello");  // identity: no package needed
  ASSERT_TRUE(wait_until([&] { return rec.spoken_copy().size() == 1; }));
  // The voice "en-US" is used although the test sets no voice preference.
  EXPECT_EQ(rec.spoken_copy()[0], "en|en-US|hello");
}

// --- captures

TEST_F(Render, CaptureRules) {
  start();
  // With English as the target, a captured "hello" comes back unchanged, so the test needs no
  // language package.
  choose(app->target, "英语");
  // A hotkey capture without text: the hint, the window near the pointer.
  root->hide();
  // The argument tells the two kinds of capture apart: false for the hotkey, true for the
  // automatic one.
  app->_capture_selection(false);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(status(), "没有取得选中文字。可先按 Ctrl+C，再从托盘选“翻译剪贴板”，或直接粘贴到上方。");
  EXPECT_TRUE(root->isVisible());
  EXPECT_EQ(rec.copies, 1);  // the copy fallback was tried
  // An automatic capture without text does nothing and never copies.
  app->status->setText(QStringLiteral("x"));
  app->_capture_selection(true);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(status(), "x");
  EXPECT_EQ(rec.copies, 1);
  // A selection is cleaned, put in and translated.
  rec.capture_text = "  hel\u00adlo  ";
  app->_capture_selection(true);
  ASSERT_TRUE(wait_until([&] { return output() == "hello"; }));
  EXPECT_EQ(s(app->input->toPlainText()), "hello");
  // The same text again within 1.5 s, or while on display: dropped.
  long g = app->_generation;
  app->_capture_selection(true);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(app->_generation, g);
  // A hotkey capture of the text on display translates it again.
  app->_capture_selection(false);
  ASSERT_TRUE(wait_until([&] { return app->_generation > g && !app->_busy; }));
  // A capture whose result arrives after an edit is dropped.
  rec.capture_text = "world";
  // Holding the pool keeps the capture from finishing before the edit, so the order of events does
  // not depend on timing.
  auto gate = hold_pool();
  app->_capture_selection(false);
  app->input->setFocus();
  type("!");
  gate->release();
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  // The typed "!" is added to the old text, and the captured "world" must not replace it.
  EXPECT_EQ(s(app->input->toPlainText()), "hello!");
  // Copy fallback off: never copies.
  app->update_preference("copy_fallback", false);
  rec.capture_text.clear();
  // The counter runs through the whole test, so the check compares with its value just before the
  // capture.
  int copies = rec.copies;
  app->_capture_selection(false);
  ASSERT_TRUE(wait_until([&] { return !app->_busy; }));
  EXPECT_EQ(rec.copies, copies);
}

// --- pictures of the window, kept under build/ for a reader to open

void picture(QWidget* w, const std::string& name) {
  // Pending paint events are handled and the window system gets a moment to show them, since the
  // picture is taken from the screen.
  QCoreApplication::processEvents();
  QTest::qWait(100);
  std::filesystem::path dir = std::filesystem::path(ZEMO_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(dir);
  QScreen* screen = w->screen();
  QRect f = w->frameGeometry();
  // Window 0 stands for the whole screen, so the picture includes the frame and also anything that
  // covers the window.
  QPixmap shot = screen->grabWindow(0, f.x(), f.y(), f.width(), f.height());
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(QString::fromStdString((dir / name).string())));
  // Not one flat colour: something was drawn.
  QImage img = shot.toImage();
  // Compares a point in the middle, a quarter of the way down, with one near the lower left
  // corner. In a picture 400 pixels high these are rows 100 and 395.
  EXPECT_NE(img.pixel(img.width() / 2, img.height() / 4), img.pixel(5, img.height() - 5));
}

TEST_F(Render, PicturesOfTheFiveStates) {
  install_toy();
  server.route("/api/v2/entries/en/table", HttpsServer::bytes(R"([{"word": "table", "phonetic": "/ˈteɪbəl/",
    "meanings": [{"partOfSpeech": "noun", "definitions": [{"definition": "A piece of furniture with a flat top.",
    "example": "The book is on the table."}]}]}])"));
  start_local();
  root->move(40, 40);
  choose(app->source, "英语");
  choose(app->target, "法语");
  translate_text("The book is on the table.");
  // Checks the result before the picture is taken, so that a failed translation is not stored as
  // the example of a good one.
  ASSERT_EQ(output(), "Le livre est sur la table.");
  picture(root, "sentence.png");

  translate_text("table");
  app->_lookup("community");
  ASSERT_TRUE(wait_until([&] { return status() == "查询完成"; }));
  picture(root, "term.png");

  choose(app->source, "自动识别");
  // Chinese on both sides gives a reading instead of a translation, provided the preference has
  // not been changed to "translate".
  choose(app->target, "中文（简体）");
  translate_text("行");
  ASSERT_TRUE(app->current.reading);
  picture(root, "pinyin.png");

  choose(app->source, "英语");
  choose(app->target, "德语");
  // No package for German is installed, so this request ends in the download row.
  translate_text("Good morning");
  ASSERT_TRUE(app->download_row->isVisible());
  picture(root, "download.png");

  app->open_settings("阅读");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app->settings_window, 5000));
  // Pictures are cut from the screen, so the settings window is moved to the right of the main
  // window's position at 40, 40.
  app->settings_window->move(700, 60);
  picture(app->settings_window, "settings.png");
}

}  // namespace
}  // namespace zemo::desktop::test
