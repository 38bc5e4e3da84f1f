/*
 * Checks offline translation from the single text rules up to whole requests. The first tests call
 * the splitting, wrapping and joining functions directly, the next ones build a ModelTokenizer
 * over small packages, and the rest run a ZemoEngine on a temporary store. In the engine a text is
 * cut into paragraphs, then sentences, then pieces of at most 250 characters; the pieces of one
 * paragraph go to the model as one batch and the results are joined again. Loads records model
 * loads and batches through the pipeline's observer, so it has to exist before the first
 * translation a test wants to count.
 */
#include "offline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "bpe/bpe.h"
#include "common/utf8.h"
#include "offline/engine.h"
#include "offline/tokenizer.h"
#include "tests/pipeline/packages.h"

namespace zemo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pl = pipeline;
namespace stdfs = std::filesystem;

// Here n counts repetitions, not bytes: rep("é", 6001) is 6001 characters but 12002 bytes, which
// is how the tests tell character limits from byte limits.
std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::size_t> lengths(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(utf8::length(p));
  return out;
}

// Each line feed ends a piece, so a text with n of them gives n + 1 pieces and a final line feed
// leaves an empty last one. That empty piece is what lets a later join restore the line feed.
TEST(Paragraphs, SplitAtLineFeedsOnly) {
  EXPECT_THAT(pl::split_paragraphs("A.\n\n  \nB."), ElementsAre("A.", "", "  ", "B."));
  EXPECT_THAT(pl::split_paragraphs("A.\n"), ElementsAre("A.", ""));
  EXPECT_THAT(pl::split_paragraphs("a\r\nb\rc"), ElementsAre("a\r", "b\rc"));
}

// Two kinds of sentence end. The full-width 。！？ cut at once and remove nothing, so one at the very
// end leaves an empty last sentence. The ASCII . ! ? cut only before white space and swallow the
// whole run of it: in "Really?!" the ? is followed by !, so only the ! ends the sentence.
TEST(Sentences, TheFixedRule) {
  struct Case {
    std::string text;
    std::vector<std::string> sentences;
  } cases[] = {
      {"你好。再见！", {"你好。", "再见！", ""}},
      {"Dr. Smith went home. Yes", {"Dr.", "Smith went home.", "Yes"}},
      {"Really?!  \t Yes!", {"Really?!", "Yes!"}},
      {"end. ", {"end.", ""}},
      {"a.b c", {"a.b c"}},                          // no white space after the period
      {"a.\u3000b", {"a.", "b"}},                     // Unicode white space ends it too
      {"a.\u00a0b", {"a.", "b"}},
      {"好。 再见", {"好。", " 再见"}},               // nothing removed after 。
      {"是吗？！对", {"是吗？", "！", "对"}},
      {"x", {"x"}},
      {"a.\rb", {"a.", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::split_sentences(c.text), c.sentences) << c.text;
}

TEST(Wrap, PiecesOfAtMost250) {
  EXPECT_THAT(lengths(pl::wrap(std::string(600, 'x'))), ElementsAre(250, 250, 100));
  // 600 characters of three bytes each still wrap as 250, 250 and 100, so the limit counts
  // characters and a cut never falls inside one.
  EXPECT_THAT(lengths(pl::wrap(rep("中", 600))), ElementsAre(250, 250, 100));
  // Greedy filling; the space at a break goes.
  std::string w(100, 'a');
  // Two words and their space take 201 characters; the third would make 302, so it starts a new
  // piece.
  EXPECT_EQ(pl::wrap(w + " " + w + " " + w), (std::vector<std::string>{w + " " + w, w}));
  // Exactly 250 fits.
  std::string w248(248, 'b');
  EXPECT_EQ(pl::wrap(w248 + " c"), (std::vector<std::string>{w248 + " c"}));
  EXPECT_EQ(pl::wrap(w248 + " cd"), (std::vector<std::string>{w248, "cd"}));
  // A long word fills the rest of the current piece.
  std::string out = std::string(10, 'x') + " " + std::string(300, 'y');
  auto pieces = pl::wrap(out);
  ASSERT_EQ(pieces.size(), 2u);
  // Ten x and a space take 11 places, which leaves 239 for the long word; its other 61 characters
  // make the second piece.
  EXPECT_EQ(pieces[0], std::string(10, 'x') + " " + std::string(239, 'y'));
  EXPECT_EQ(pieces[1], std::string(61, 'y'));
  // Hyphens and no-break spaces are no break opportunities.
  std::string hy = rep("abcd-", 60);  // 300 characters
  EXPECT_THAT(lengths(pl::wrap(hy)), ElementsAre(250, 50));
  std::string nb = rep("abc\u00a0", 75);
  // 75 groups of four make 300 characters. Place 250 lies two characters into the 63rd group, so a
  // length of 250 shows a plain cut rather than a break at a no-break space.
  EXPECT_THAT(lengths(pl::wrap(nb)), ElementsAre(250, 50));
}

TEST(Wrap, WhiteSpaceRules) {
  EXPECT_TRUE(pl::wrap("").empty());
  EXPECT_TRUE(pl::wrap("   \t ").empty());
  EXPECT_TRUE(pl::wrap("\u3000").empty());  // white space that is not a break is still white space
  EXPECT_EQ(pl::wrap("  x  "), (std::vector<std::string>{"  x"}));    // leading space of the first piece stays
  EXPECT_EQ(pl::wrap("a   b"), (std::vector<std::string>{"a   b"}));  // inner runs keep their length
  // A tab fills up to the next multiple of eight columns: after one character it becomes seven
  // spaces, after three it becomes five, and after exactly eight it becomes a full eight.
  EXPECT_EQ(pl::wrap("a\tb"), (std::vector<std::string>{"a       b"}));
  EXPECT_EQ(pl::wrap("abc\tb"), (std::vector<std::string>{"abc     b"}));
  EXPECT_EQ(pl::wrap("abcdefgh\tb"), (std::vector<std::string>{"abcdefgh        b"}));
  EXPECT_EQ(pl::wrap("a\vb\fc\rd"), (std::vector<std::string>{"a b c d"}));
  // The CR itself turns into one space and sets the column to 0, so the tab adds eight more: nine
  // spaces in all.
  EXPECT_EQ(pl::wrap("ab\r\tc"), (std::vector<std::string>{"ab         c"}));  // the column restarts after CR
  // Leading white space counts towards the first piece.
  auto p = pl::wrap(std::string(5, ' ') + std::string(300, 'z'));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], std::string(5, ' ') + std::string(245, 'z'));
  // Later pieces lose leading white space.
  auto q = pl::wrap(std::string(250, 'a') + "     b");
  // The a's fill the first piece exactly, and the five spaces after them are dropped instead of
  // opening the second.
  EXPECT_EQ(q, (std::vector<std::string>{std::string(250, 'a'), "b"}));
}

// finish_item takes the prefix off only where the text starts with it, then trims both ends,
// Unicode white space included. A prefix further inside is ordinary text and stays.
TEST(Joining, TargetsAndPrefix) {
  EXPECT_EQ(pl::joiner("zh"), "");
  EXPECT_EQ(pl::joiner("zt"), "");
  EXPECT_EQ(pl::joiner("ja"), "");
  EXPECT_EQ(pl::joiner("ko"), " ");
  EXPECT_EQ(pl::joiner("en"), " ");
  EXPECT_EQ(pl::finish_item("__fr__ Le chat. ", "__fr__"), "Le chat.");
  EXPECT_EQ(pl::finish_item("__fr__ __fr__ x", "__fr__"), "__fr__ x");  // once only
  EXPECT_EQ(pl::finish_item("  x __fr__", "__fr__"), "x __fr__");
  EXPECT_EQ(pl::finish_item("\u3000x\n", ""), "x");
}

// ---- the package tokenizer ----

const char* kCodes = "#version: 0.2\nt h\nth e</w>\ni n\nin g</w>\no o\nb oo\nboo k</w>\ne r</w>\n";

TEST(ModelTokenizer, SentencePieceMode) {
  test::TempDir t;
  auto dir = test::make_package(t.path(), "en", "fr");
  ModelTokenizer tok(dir, "en", "fr");
  EXPECT_TRUE(tok.sentencepiece_mode());
  auto pieces = tok.encode("The book is on the table.");
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().rfind("\xE2\x96\x81", 0), 0u);  // word starts carry U+2581
  // Decoding concatenates and turns U+2581 into spaces, without trimming.
  EXPECT_EQ(tok.decode(pieces), " The book is on the table.");
  // The lone U+2581 at the end becomes a trailing space, which shows that decode leaves both ends
  // untrimmed.
  EXPECT_EQ(tok.decode({"\xE2\x96\x81" "Le", "\xE2\x96\x81" "li", "vre", "\xE2\x96\x81"}), " Le livre ");
}

// With only bpe.model present the tokenizer applies the merges of kCodes, where </w> marks the end
// of a word. "booking" becomes boo@@ k@@ ing, since "boo k</w>" joins only a final k, while "book"
// becomes one unit. The escaped apostrophe has no merges and falls apart into single characters.
TEST(ModelTokenizer, MosesBpeMode) {
  test::TempDir t;
  auto dir = t.path() / "pkg";
  stdfs::create_directories(dir);
  test::write_file(dir / "bpe.model", kCodes);
  ModelTokenizer tok(dir, "en", "fr");
  EXPECT_FALSE(tok.sentencepiece_mode());
  // Normalised (curly quote, dash), tokenised (escaped), then segmented.
  EXPECT_EQ(tok.encode("the book\u2019s thing \u2013 booking."),
            (std::vector<std::string>{"the", "book", "&@@", "a@@", "p@@", "o@@", "s@@", ";@@", "s", "th@@", "ing",
                                      "-", "boo@@", "k@@", "ing", "."}));
  // Decoding: "@@ " removed, words detokenised for the target language.
  EXPECT_EQ(tok.decode({"l&apos;", "a@@", "mi", "est", "l@@", "à", ",", "&quot;", "oui", "&quot;", "!"}),
            "l'ami est là, \"oui\" !");
  EXPECT_EQ(tok.decode({}), "");
}

TEST(ModelTokenizer, MissingTokenizerModel) {
  test::TempDir t;
  try {
    ModelTokenizer tok(t.path(), "en", "fr");
    FAIL() << "built without a tokenizer model";
  } catch (const std::system_error& e) {
    // Comparing with std::errc goes through the portable error condition, so the check does not
    // depend on the platform's own error number.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), HasSubstr("bpe.model"));
  }
  // sentencepiece.model must be a regular file: a directory of that name
  // falls back to BPE mode.
  stdfs::create_directories(t.path() / "sentencepiece.model");
  // Throws because bpe.model is still missing once the directory has been passed over.
  EXPECT_THROW(ModelTokenizer(t.path(), "en", "fr"), std::system_error);
  // A file that is not a SentencePiece model fails with the loader's error.
  stdfs::remove(t.path() / "sentencepiece.model");
  test::write_file(t.path() / "sentencepiece.model", "not a model");
  EXPECT_THROW(ModelTokenizer(t.path(), "en", "fr"), std::runtime_error);
}

// ---- the engine: input checks, routes and the model cache ----

class Loads {
 public:
  // Both callbacks hold this, so the object must stay in place while they are set; the destructor
  // clears them before its vectors go. The tests declare it after the engine, so it is destroyed
  // first.
  Loads() {
    pl::set_observer({[this](const stdfs::path& p) { loaded.push_back(p.filename().string()); },
                      [this](const std::vector<std::string>& pieces) { batches.push_back(pieces); }});
  }
  ~Loads() { pl::set_observer({}); }
  // Directory names of the packages in load order, such as "en_fr". A load that fails is not
  // recorded.
  std::vector<std::string> loaded;
  std::vector<std::vector<std::string>> batches;
};

// Returns the message of the exception, or a fixed text when none came, so that a missing error
// shows up in the comparison.
std::string error_of(ZemoEngine& e, const std::string& text, const char* s, const char* t) {
  try {
    e.translate(text, s, t);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "(no error)";
}

// The store is empty, so none of these answers can depend on a model. The checks also hold when
// source and target are the same, where a valid text comes back unchanged.
TEST(Translate, InputChecks) {
  test::TempDir t;
  ZemoEngine engine(t.path());
  EXPECT_EQ(error_of(engine, "", "en", "fr"), "请输入需要翻译的文字。");
  EXPECT_EQ(error_of(engine, "  \n \n\t\u3000", "en", "fr"), "请输入需要翻译的文字。");
  EXPECT_EQ(error_of(engine, rep("é", 6001), "en", "en"), "一次最多翻译 6,000 个字符。");
  EXPECT_EQ(engine.translate(rep("é", 6000), "en", "en"), rep("é", 6000));
  EXPECT_EQ(engine.translate("Hello", "en", "en"), "Hello");
  EXPECT_EQ(error_of(engine, "Hello", "auto", "fr"), "请选择明确的原文和目标语言。");
  EXPECT_EQ(error_of(engine, "bad \xff", "en", "en"), "输入不是有效的 UTF-8 文本。");
}

TEST(Translate, CacheLoadsOncePerPairAndFollowsMtime) {
  test::TempDir t;
  test::PackageOptions copy;
  // The test renames model.bin and changes its time, so it needs a file of its own rather than the
  // shared reference data.
  copy.copy_model_bin = true;
  auto en_fr = test::make_package(t.path(), "en", "fr", copy);
  test::make_package(t.path(), "en", "ja");
  ZemoEngine engine(t.path());
  Loads loads;
  EXPECT_EQ(engine.translate("The book is on the table.", "en", "fr"), "Le livre est sur la table.");
  EXPECT_EQ(engine.translate("The book is on the table.", "en", "fr"), "Le livre est sur la table.");
  EXPECT_THAT(loads.loaded, ElementsAre("en_fr"));

  // Another pair replaces the entry; coming back loads again.
  engine.translate("The book is on the table.", "en", "ja");
  engine.translate("The book is on the table.", "en", "fr");
  EXPECT_THAT(loads.loaded, ElementsAre("en_fr", "en_ja", "en_fr"));

  // model.bin replaced, with a new modification time: the loaded one moved
  // aside first, since Windows lets nobody replace a file that is open.
  auto bin = en_fr / "model" / "model.bin";
  auto tmp = en_fr / "model" / "model.bin.new";
  stdfs::copy_file(bin, tmp);
  stdfs::rename(bin, en_fr / "model" / "model.bin.old");
  stdfs::rename(tmp, bin);
  // Five seconds more make the time differ even where file times are coarse.
  stdfs::last_write_time(bin, stdfs::last_write_time(bin) + std::chrono::seconds(5));
  engine.translate("The book is on the table.", "en", "fr");
  EXPECT_THAT(loads.loaded, ElementsAre("en_fr", "en_ja", "en_fr", "en_fr"));

  // A missing model.bin fails with the file system's error, even when cached.
  stdfs::rename(bin, en_fr / "model" / "model.bin.gone");
  EXPECT_THROW(engine.translate("The book is on the table.", "en", "fr"), stdfs::filesystem_error);
}

// Without an en_fr package the route goes through de. Each request loads en_de and then de_fr, so
// two requests give four loads.
TEST(Translate, PivotLoadsBothModelsEveryTime) {
  test::TempDir t;
  test::PackageOptions s01;
  s01.fixture = "s01-prenorm-relu-shared-f32";
  test::make_package(t.path(), "en", "de", s01);
  test::make_package(t.path(), "de", "fr");
  ZemoEngine engine(t.path());
  Loads loads;
  std::string a = engine.translate("The book is on the table.", "en", "fr");
  std::string b = engine.translate("The book is on the table.", "en", "fr");
  EXPECT_THAT(loads.loaded, ElementsAre("en_de", "de_fr", "en_de", "de_fr"));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST(Translate, FailedLoadKeepsThePreviousEntry) {
  test::TempDir t;
  test::make_package(t.path(), "en", "fr");
  auto bad = test::make_package(t.path(), "en", "de");
  // Removed first, so that the write below makes a new file instead of writing through a link into
  // the shared model.
  stdfs::remove(bad / "model" / "model.bin");
  test::write_file(bad / "model" / "model.bin", "garbage, not a model");
  auto nometa = test::make_package(t.path(), "en", "es");
  ZemoEngine engine(t.path());
  Loads loads;
  engine.translate("The book is on the table.", "en", "fr");
  EXPECT_THROW(engine.translate("The book is on the table.", "en", "de"), std::exception);
  // A metadata file gone after listing: the read error passes through.
  stdfs::remove(nometa / "metadata.json");
  test::write_file(nometa / "metadata.json", "{\"from_code\": \"en\", \"to_code\": \"es\", \"target_prefix\": 5}");
  EXPECT_THROW(engine.translate("The book is on the table.", "en", "es"), std::exception);
  EXPECT_EQ(engine.translate("The book is on the table.", "en", "fr"), "Le livre est sur la table.");
  // Neither failed request displaced en_fr, so the last translation needed no second load.
  EXPECT_THAT(loads.loaded, ElementsAre("en_fr"));
}

TEST(Translate, RemoveEmptiesTheCache) {
  test::TempDir t;
  test::make_package(t.path(), "en", "fr");
  test::make_package(t.path(), "en", "ja");
  ZemoEngine engine(t.path());
  Loads loads;
  engine.translate("The book is on the table.", "en", "fr");
  // The removed pair is not the loaded one, yet the cache is emptied and en_fr loads again.
  engine.remove_package("en", "ja");
  engine.translate("The book is on the table.", "en", "fr");
  EXPECT_THAT(loads.loaded, ElementsAre("en_fr", "en_fr"));
}

TEST(Translate, ParagraphsSentencesAndBatches) {
  test::TempDir t;
  test::make_package(t.path(), "en", "fr");
  test::make_package(t.path(), "en", "ja");
  ZemoEngine engine(t.path());
  Loads loads;
  const std::string s = "The book is on the table.";
  // Four line feeds give five paragraphs; the empty and blank ones are copied as they stand,
  // without reaching the model.
  EXPECT_EQ(engine.translate(s + "\n\n  \n" + s + "\n", "en", "fr"),
            "Le livre est sur la table.\n\n  \nLe livre est sur la table.\n");
  // One batch per non-blank paragraph.
  EXPECT_EQ(loads.batches, (std::vector<std::vector<std::string>>{{s}, {s}}));
  // Batches pile up over translations, so they are cleared before each one that is compared.
  loads.batches.clear();
  EXPECT_EQ(engine.translate(s + "  " + s, "en", "fr"), "Le livre est sur la table. Le livre est sur la table.");
  EXPECT_EQ(loads.batches, (std::vector<std::vector<std::string>>{{s, s}}));
  // Nothing is put between sentences for ja, so the two results touch; for fr a single space
  // replaces the two of the input.
  EXPECT_EQ(engine.translate(s + " " + s, "en", "ja"), "Le livre est sur la table.Le livre est sur la table.");
  loads.batches.clear();
  engine.translate(std::string(600, 'a'), "en", "fr");
  ASSERT_EQ(loads.batches.size(), 1u);
  EXPECT_THAT(lengths(loads.batches[0]), ElementsAre(250, 250, 100));
}

TEST(Translate, TargetPrefixNeverShows) {
  test::TempDir t;
  test::PackageOptions o;
  o.fixture = "s05-prefix-langtokens-int8";
  o.target_prefix = "__fr__";
  test::make_package(t.path(), "en", "es", o);
  ZemoEngine engine(t.path());
  std::string out = engine.translate("Hello. How are you? I am fine.\nGood night.", "en", "es");
  for (const auto& paragraph : pl::split_paragraphs(out)) {
    EXPECT_FALSE(paragraph.empty());
    EXPECT_NE(paragraph.rfind("__fr__", 0), 0u) << paragraph;
    // Sentences are joined with a space, so a prefix left on the second or third one would show up
    // as " __fr__ ".
    EXPECT_EQ(paragraph.find(" __fr__ "), std::string::npos) << paragraph;
  }
}

// The vocabulary is built by segmenting the words with the same codes the package carries, so its
// units match what the tokenizer produces. The wording of the result is not compared, only that no
// joining marks or escaped quotes are left in it.
TEST(Translate, BpePackageEndToEnd) {
  test::TempDir t;
  std::vector<std::string> units;
  {
    std::istringstream in(kCodes);
    bpe::BPE b(in);
    for (const char* w : {"the", "book", "booking", "thing", "is", "on", "table", ".", ","})
      for (auto& u : b.segment_tokens({w})) units.push_back(u);
  }
  test::make_bpe_package(t.path(), "en", "fr", kCodes, units, units);
  ZemoEngine engine(t.path());
  std::string out = engine.translate("The book is on the table.", "en", "fr");
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find("@@ "), std::string::npos) << out;
  EXPECT_EQ(out.find("&quot;"), std::string::npos) << out;
}

}  // namespace
}  // namespace zemo
