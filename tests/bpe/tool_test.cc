// zemo-bpe as a real process, checked against the library line by line.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bpe/bpe.h"
#include "tests/support/support.h"

namespace zemo::bpe {
namespace {

namespace stdfs = std::filesystem;
using zemo::test::read_file;
using zemo::test::run;
using zemo::test::write_file;

zemo::test::RunOptions feeding(std::string text) {
  zemo::test::RunOptions o;
  o.input = std::move(text);
  return o;
}

std::string tool() { return zemo::test::program("zemo-bpe").string(); }

// Gives at most count lines, fewer when the file is shorter and none when it cannot be opened.
// Binary mode keeps a CR before the line feed as part of the line.
std::vector<std::string> lines_of(const stdfs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; out.size() < count && std::getline(in, l);) out.push_back(l);
  return out;
}

// Greedy merges (most frequent pair first, version 0.2 symbols), enough to
// give real text words of several units.
std::string learn_codes(const std::vector<std::string>& lines, int merges) {
  // An ordered map makes the order of the words, and so the learned codes, the same on every run.
  std::map<std::string, long> freq;
  for (const auto& l : lines) {
    std::istringstream words(l);
    for (std::string w; words >> w;) ++freq[w];
  }
  std::vector<std::pair<std::vector<std::string>, long>> vocab;
  for (const auto& [w, f] : freq) {
    std::vector<std::string> syms;
    for (std::size_t i = 0; i < w.size();) {
      const unsigned char c = static_cast<unsigned char>(w[i]);
      // The lead byte tells the length of the character: é starts with C3 and takes 2 bytes. A
      // stray continuation byte is taken alone, so the loop moves on for any input.
      const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      syms.push_back(w.substr(i, n));
      i += n;
    }
    // Version 0.2 joins the end marker to the last character, so "low" becomes l, o, w</w>. Words
    // read with >> are never empty, so there is a last symbol.
    syms.back() += "</w>";
    vocab.emplace_back(std::move(syms), f);
  }
  std::string codes = "#version: 0.2\n";
  for (int m = 0; m < merges; ++m) {
    // Pairs are counted afresh in every round because the last merge changed the symbols. Each
    // pair weighs as much as its word is frequent.
    std::map<std::pair<std::string, std::string>, long> counts;
    for (const auto& [syms, f] : vocab)
      for (std::size_t i = 0; i + 1 < syms.size(); ++i) counts[{syms[i], syms[i + 1]}] += f;
    // No pairs are left once every word is a single symbol; the codes then hold fewer merges than
    // asked for.
    if (counts.empty()) break;
    auto best = counts.begin();
    // The strict comparison keeps the first pair in map order when counts are equal, so ties are
    // settled the same way each time.
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    const auto [a, b] = best->first;
    codes += a + " " + b + "\n";
    for (auto& [syms, f] : vocab) {
      std::vector<std::string> merged;
      for (std::size_t i = 0; i < syms.size(); ++i) {
        // Merges run from left to right without overlap: for the pair (a, a), the symbols a a a
        // become aa a. The extra step of i passes over the second half of a merged pair.
        if (i + 1 < syms.size() && syms[i] == a && syms[i + 1] == b) {
          merged.push_back(a + b);
          ++i;
        } else {
          merged.push_back(syms[i]);
        }
      }
      syms.swap(merged);
    }
  }
  return codes;
}

// Equality of two large outputs, reported by their first differing line
// rather than in full.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Ends at the first differing byte, or at the length of the shorter text when one is the
  // beginning of the other.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t line = static_cast<std::size_t>(std::count(want.begin(), want.begin() + at, '\n')) + 1;
  const std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1) == std::string::npos ? 0 : want.rfind('\n', at - 1) + 1;
  auto line_at = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << "; line " << line
                                       << " differs:\n  got  \"" << line_at(got) << "\"\n  want \""
                                       << line_at(want) << "\"";
}

// The last line gets its line feed too, which matches the form that expected gives.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct Fixture {
  zemo::test::TempDir dir;
  std::vector<std::string> lines;  // real text of four languages and awkward lines
  stdfs::path codes, vocab;
};

// Fills the fixture in a fixed order: the lines, the codes learned from English text, then a
// vocabulary made by applying those codes to the lines. The texts in other languages thus meet
// merges that were not learned from them.
void build(Fixture& x) {
  const auto train = zemo::test::shared_dir() / "langid" / "train";
  const auto en = lines_of(train / "en.txt", 300);
  for (const char* lang : {"en", "fr", "de", "ru"})
    for (auto& l : lines_of(train / (std::string(lang) + ".txt"), 400)) x.lines.push_back(l);
  // The em space is written as a literal of its own because the e of "em" is a hex digit and would
  // otherwise be read as part of the escape.
  for (const char* l : {"", "   ", "\r", "  lead and trail  \r", "two  spaces", "tab\tinside word", "x",
                        "aaaa aaa aa a", "\xE2\x80\x83" "em space" "\xE2\x80\x83", "ends with cr\r", " \r \r "})
    x.lines.push_back(l);
  x.codes = x.dir / "codes.txt";
  write_file(x.codes, learn_codes(en, 200));
  // A vocabulary of the units the codes give, with their counts.
  std::ifstream in(x.codes);
  BPE plain(in);
  std::map<std::string, long> units;
  for (const auto& l : x.lines) {
    std::istringstream seg(plain.segment(l));
    // The stream also splits at tabs, which segment does not, so a unit that holds a tab is not
    // recorded whole.
    for (std::string u; seg >> u;) ++units[u];
  }
  std::string v;
  // One unit and its count per line is the form read_vocabulary takes. The counts matter for the
  // case with a threshold, which leaves out units seen less often.
  for (const auto& [u, n] : units) v += u + " " + std::to_string(n) + "\n";
  x.vocab = x.dir / "vocab.txt";
  write_file(x.vocab, v);
}

const Fixture& fixture() {
  static Fixture f;
  // The comma expression calls build and yields true. As the initialiser of a static it runs on
  // the first call only, after f exists, so the tests share one set of codes and do not learn them
  // again.
  static const bool built = (build(f), true);
  (void)built;
  return f;
}

// What the library gives for the lines, one output line per input line.
std::string expected(const std::vector<std::string>& lines, int merges = -1, std::string separator = "@@",
                     std::optional<long long> threshold = std::nullopt, bool with_vocab = false,
                     std::optional<std::vector<std::string>> glossaries = std::nullopt) {
  const Fixture& f = fixture();
  std::optional<Vocab> vocab;
  // Without a vocabulary the threshold has no effect. With one but no threshold, every unit in the
  // file is kept.
  if (with_vocab) {
    std::ifstream v(f.vocab);
    vocab = read_vocabulary(v, threshold);
  }
  std::ifstream codes(f.codes);
  // Each call builds a new BPE from the codes file, so no cached word carries over from a call
  // with other options.
  BPE bpe(codes, merges, separator, vocab, glossaries);
  std::string out;
  for (const auto& l : lines) out += bpe.process_line(l) + "\n";
  return out;
}

TEST(BpeTool, MatchesTheLibraryForEveryOption) {
  const Fixture& f = fixture();
  const std::string input = join_lines(f.lines);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The cases also cover the ways to write arguments: a value after a space, a value after an
  // equals sign, and a list of glossaries that ends at the next option.
  const std::vector<Case> cases = {
      {{}, expected(f.lines)},
      {{"--separator", "++"}, expected(f.lines, -1, "++")},
      {{"--merges=40"}, expected(f.lines, 40)},
      {{"--vocabulary", f.vocab.string(), "--vocabulary-threshold", "3"}, expected(f.lines, -1, "@@", 3, true)},
      {{"--glossaries", "the", "[0-9]+", "--jobs", "3"},
       expected(f.lines, -1, "@@", std::nullopt, false, std::vector<std::string>{"the", "[0-9]+"})},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool(), "--codes", f.codes.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv, feeding(input));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The number of arguments is printed as a hint to which case failed.
    EXPECT_TRUE(same_text(r.out, c.want)) << c.args.size();
  }
  // A last line without a line feed comes back without one.
  const auto r = run({tool(), "-c", f.codes.string()}, feeding("lower\nlast line"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = expected({"lower", "last line"});
  // Takes off the line feed that expected puts after the last line.
  want.pop_back();
  EXPECT_EQ(r.out, want);
}

TEST(BpeTool, EightJobsWriteTheSameBytesAsOne) {
  const Fixture& f = fixture();
  zemo::test::TempDir dir;
  // Many blocks, so that the workers finish them out of order.
  std::string text;
  std::vector<std::string> lines;
  // The size is tested between rounds only, so the text always holds whole copies of the fixture's
  // lines.
  for (int k = 0; text.size() < 2'200'000; ++k)
    for (const auto& l : f.lines) {
      // Rounds 0, 3, 6 and so on add a word to each line, so that the copies are not all alike.
      lines.push_back(l + (k % 3 ? "" : " tail"));
      text += lines.back() + "\n";
    }
  const auto in = dir / "in.txt";
  write_file(in, text);
  const std::string want = expected(lines);

  // The first lines alone (three blocks) for dropout, which is slower.
  std::string head = text.substr(0, text.find('\n', 700'000) + 1);
  // Every line ends in a line feed, so this count also says how many entries of lines make up the
  // head.
  const std::size_t head_lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  const auto small = dir / "small.txt";
  write_file(small, head);

  // Each call writes the same out.txt and returns its content before the next one replaces it. The
  // directory listing would show a leftover temporary; it names both inputs, so both must be
  // written before the first call.
  auto segment = [&](const stdfs::path& input, const std::vector<std::string>& extra) {
    const auto out = dir / "out.txt";
    std::vector<std::string> argv = {tool(), "--codes", f.codes.string(), "--input", input.string(), "--output",
                                     out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(zemo::test::list_dir(dir.path()), (std::vector<std::string>{"in.txt", "out.txt", "small.txt"}));
    return read_file(out);
  };
  EXPECT_TRUE(same_text(segment(in, {"--jobs", "1"}), want));
  EXPECT_TRUE(same_text(segment(in, {"--jobs", "8"}), want));
  // The same text through standard input and output, where no output file is involved.
  const auto piped = run({tool(), "--codes", f.codes.string(), "-j", "8"}, feeding(text));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(same_text(piped.out, want));

  // Dropout with a seed: the same with any number of workers and on every
  // run, another with another seed, and still the same words.
  const std::string one = segment(small, {"--dropout", "0.3", "--seed", "7"});
  EXPECT_TRUE(same_text(segment(small, {"--dropout", "0.3", "--seed", "7", "--jobs", "8"}), one));
  EXPECT_TRUE(same_text(segment(small, {"--dropout", "0.3", "--seed", "7", "--jobs", "3"}), one));
  const std::string other = segment(small, {"--dropout", "0.3", "--seed", "8", "--jobs", "8"});
  const std::string plain = expected(std::vector<std::string>(lines.begin(), lines.begin() + head_lines));
  EXPECT_NE(other, one);
  // Shows that dropout changed something; without this, equal outputs would say little about the
  // seed.
  EXPECT_NE(one, plain);
  auto undo = [](std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The loop's own step makes up the third character of the marker, so "lo@@ w@@ er" gives
      // "lower". One pass keeps this quick on a large text.
      if (s.compare(i, 3, "@@ ") == 0) {
        i += 2;
        continue;
      }
      out += s[i];
    }
    return out;
  };
  // The comparison is with the joined plain output and not with the input, because segmentation
  // reduces runs of spaces inside a line to one.
  EXPECT_TRUE(same_text(undo(one), undo(plain)));
  EXPECT_TRUE(same_text(undo(other), undo(plain)));
}

TEST(BpeTool, AnsweredLineByLineThroughAPipe) {
  // A caller that writes a line and waits gets the answer before the end
  // of its input.
  zemo::test::Child child({tool(), "--codes", fixture().codes.string(), "--jobs", "2"});
  child.write("lower lowest\n");
  const std::string first = expected({"lower lowest"});
  // The input is still open here, so a tool that held its output back until the end would not
  // deliver this line.
  EXPECT_EQ(child.read_until("\n", 20000), first);
  child.write("newer\n");
  // The text returned covers everything read since the start, hence the first answer in front.
  EXPECT_EQ(child.read_until(expected({"newer"}), 20000), first + expected({"newer"}));
  child.close_input();
  // The output does not contain this word, so the call drains what is left after the input is
  // closed.
  child.read_until("never", 20000);
  EXPECT_EQ(child.stop(0, 20000), 0);
}

TEST(BpeTool, InterruptedRunLeavesNoTemporary) {
  ZEMO_REQUIRE(Signals);
  zemo::test::TempDir dir;
  const auto out = dir / "out.txt";
  zemo::test::Child child({tool(), "--codes", fixture().codes.string(), "--output", out.string()});
  child.write("lower lowest\n");
  // Its temporary is there while it waits for more input.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The child creates its file at a time of its own, so the directory is polled. The deadline
  // keeps a child that never does so from hanging the test.
  while (zemo::test::list_dir(dir.path()).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto names = zemo::test::list_dir(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The final name must not exist yet,
  // only a hidden one derived from it.
  EXPECT_EQ(names[0].rfind(".out.txt.", 0), 0u) << names[0];
  // The shell's convention for death by a signal: 128 plus its number, so 130 for an interrupt
  // numbered 2.
  EXPECT_EQ(child.stop(zemo::test::kSigInt, 20000), 128 + zemo::test::kSigInt);
  // Neither the temporary nor a partial out.txt may remain.
  EXPECT_TRUE(zemo::test::list_dir(dir.path()).empty());
}

TEST(BpeTool, MalformedCodesFailWithTheLibrarysMessage) {
  zemo::test::TempDir dir;
  write_file(dir / "codes.txt", "#version: 0.2\nl o\nlo  w</w>\ne r\n");
  const auto out = dir / "out.txt";
  const auto r = run({tool(), "--codes", (dir / "codes.txt").string(), "--output", out.string(), "--jobs", "4"},
                     feeding("lower\n"));
  EXPECT_EQ(r.status, 1);
  // The whole error text is compared, so the message must appear once, whatever the number of
  // jobs.
  EXPECT_EQ(r.err,
            "Error: invalid line 3 in BPE codes file: lo  w</w>\n"
            "The line should exist of exactly two subword units, separated by whitespace\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(zemo::test::list_dir(dir.path()), std::vector<std::string>{"codes.txt"});
}

TEST(BpeTool, InvalidUtf8NamesTheLineAndLeavesNoFile) {
  const Fixture& f = fixture();
  zemo::test::TempDir dir;
  std::vector<std::string> lines;
  std::string text;
  while (text.size() < 1'200'000)
    for (const auto& l : f.lines) {
      lines.push_back(l);
      text += l + "\n";
    }
  // Counted from 1, as in the message; the matching index in lines is one less.
  const std::size_t bad_line = lines.size() - 100;  // in a late block
  std::size_t offset = 0;
  // Adds up the bad_line - 1 lines before it, each with its line feed, which gives the offset
  // where the bad line starts.
  for (std::size_t i = 0; i + 1 < bad_line; ++i) offset += lines[i].size() + 1;
  // C3 announces a character of two bytes, but the parenthesis is no continuation byte. The bad
  // sequence starts after c, a and f, so at byte 4.
  text.insert(offset, "caf\xC3(");
  const auto in = dir / "in.txt";
  write_file(in, text);
  const auto out = dir / "out.txt";
  // An output file that is already there must survive a failed run unchanged.
  write_file(out, "the old output\n");

  for (const char* jobs : {"1", "8"}) {
    const auto r = run({tool(), "-c", f.codes.string(), "-i", in.string(), "-o", out.string(), "-j", jobs});
    EXPECT_EQ(r.status, 1) << jobs;
    EXPECT_EQ(r.err, "zemo-bpe: " + in.string() + ", line " + std::to_string(bad_line) +
                         ": invalid UTF-8 (byte 4 of the line)\n");
    EXPECT_EQ(read_file(out), "the old output\n");
    EXPECT_EQ(zemo::test::list_dir(dir.path()), (std::vector<std::string>{"in.txt", "out.txt"}));
  }
  // To standard output: exactly the lines before the bad one.
  const auto r = run({tool(), "-c", f.codes.string(), "-j", "8"}, feeding(text));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard input, line " + std::to_string(bad_line) + ": invalid UTF-8"), std::string::npos)
      << r.err;
  // Standard output cannot be taken back, so the bad_line - 1 good lines are expected there in
  // full.
  EXPECT_TRUE(same_text(r.out, expected(std::vector<std::string>(lines.begin(), lines.begin() + (bad_line - 1)))));
}

TEST(BpeTool, OutputThroughALinkOrIntoAPipe) {
  ZEMO_REQUIRE(Symlinks);
  ZEMO_REQUIRE(NamedPipes);
  const Fixture& f = fixture();
  zemo::test::TempDir dir;
  // A link: the file it names gets the output, the link stays a link.
  write_file(dir / "real.txt", "old\n");
  // The target is relative, so it is resolved from the link's own directory and not from the
  // working directory.
  stdfs::create_symlink("real.txt", dir / "link.txt");
  auto r = run({tool(), "-c", f.codes.string(), "-o", (dir / "link.txt").string()}, feeding("lower\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(stdfs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real.txt"), expected({"lower"}));
  EXPECT_EQ(zemo::test::list_dir(dir.path()), (std::vector<std::string>{"link.txt", "real.txt"}));

  // A named pipe is written into, never renamed over.
  const auto fifo = dir / "fifo";
  ASSERT_TRUE(zemo::test::make_fifo(fifo));
  std::string got;
  // Opening a pipe to read blocks until a writer opens it, so the reader needs its own thread and
  // must start before the tool runs.
  std::thread reader([&] { got = read_file(fifo); });
  r = run({tool(), "-c", f.codes.string(), "-o", fifo.string()}, feeding("lower\nnewer\n"));
  // Joined before the next assertion: a failing ASSERT returns from the test, and destroying a
  // thread that was not joined ends the process. After the join, got can also be read without a
  // race.
  reader.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got, expected({"lower", "newer"}));
  EXPECT_TRUE(stdfs::is_fifo(fifo));
}

TEST(BpeTool, BadArgumentsAndFiles) {
  const std::string codes = fixture().codes.string();
  zemo::test::TempDir dir;
  // The library reads codes of an unsupported version and fails only when it encodes; the tool is
  // expected to refuse them with a message of its own.
  write_file(dir / "v3.txt", "#version: 0.3\na b\n");
  write_file(dir / "vocab.txt", "the 12\none two three\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 stands for a wrong command line and comes with the usage text; status 1 stands for
  // files or patterns that cannot be used.
  const std::vector<Case> cases = {
      {{}, 2, "--codes FILE is required"},
      {{"-c", codes, "--frobnicate"}, 2, "unknown argument \"--frobnicate\""},
      {{"-c", codes, "--jobs", "0"}, 2, "--jobs needs a number from 1 to 1024"},
      {{"-c", codes, "--jobs", "two"}, 2, "--jobs needs a number, not \"two\""},
      {{"-c", codes, "--dropout", "1.5"}, 2, "--dropout needs a probability from 0 to 1"},
      {{"-c", codes, "--merges", "-2"}, 2, "--merges needs -1 (all) or more"},
      {{"-c", codes, "--vocabulary-threshold", "2"}, 2, "--vocabulary-threshold needs --vocabulary FILE"},
      {{"-c", codes, "--glossaries"}, 2, "--glossaries needs at least one pattern"},
      {{"-c", codes, "--seed"}, 2, "--seed needs a value"},
      {{"-c", "/nonexistent/codes"}, 1, "zemo-bpe: cannot open codes /nonexistent/codes: No such file"},
      {{"-c", codes, "-i", "/nonexistent/in"}, 1, "zemo-bpe: cannot open input /nonexistent/in: No such file"},
      {{"-c", codes, "-o", "/nonexistent/out"}, 1, "zemo-bpe: cannot write /nonexistent/out: No such file"},
      {{"-c", codes, "--vocabulary", (dir / "vocab.txt").string()}, 1,
       "zemo-bpe: vocabulary line is not a unit and a frequency: one two three"},
      {{"-c", (dir / "v3.txt").string()}, 1, "are of version 0.3; only 0.1 and 0.2 can be applied"},
      {{"-c", codes, "--glossaries", "(unclosed"}, 1, "zemo-bpe: invalid glossary pattern"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv, feeding("lower\n"));
    EXPECT_EQ(r.status, c.status) << c.message;
    // Only a part is looked for, since the usage text or further details may surround the message.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: zemo-bpe"), std::string::npos);
    }
    // Every case is given a line of input, so empty output shows that nothing was segmented before
    // the failure.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zemo::bpe
