// zemo-langid-train as a real process on a small corpus cut from the
// training files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "langid/identifier.h"
#include "tests/support/support.h"

namespace zemo::langid {
namespace {

namespace fs = std::filesystem;

// Trains a model with zemo-langid-train on a small corpus in a temporary directory, then loads the
// result and checks it. lines_of takes a half-open range of lines, which keeps training lines and
// held-out lines of the same file apart. The first model written is the base for all later steps:
// the comparison between thread counts, the accuracy check and the shifted priors. A last test
// covers a corpus with files missing.
std::vector<std::string> lines_of(const fs::path& p, std::size_t from, std::size_t to) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::size_t i = 0;
  for (std::string l; std::getline(in, l); ++i)
    if (i >= from && i < to) out.push_back(l);
  return out;
}

TEST(Trainer, SameCorpusGivesTheSameModelAndTheModelWorks) {
  const zemo::test::TempDir dir;
  const fs::path train = dir.path() / "train";
  fs::create_directories(train);
  // Every class needs its file; most stay empty (a class without data).
  const std::vector<std::string> with_data = {"de", "en", "es", "fr", "nl"};
  // The program's own model supplies the full list of classes, so the corpus matches whatever set
  // it has.
  const auto real = LanguageIdentifier::from_modelstring(model());
  for (const auto& c : real.full_classes()) {
    std::string text;
    if (std::find(with_data.begin(), with_data.end(), c) != with_data.end())
      for (const auto& l : lines_of(zemo::test::shared_dir() / "langid/train" / (c + ".txt"), 0, 300))
        text += l + "\n";
    // Written even when text is empty, since a missing file makes training fail, as
    // MissingCorpusFileFails shows.
    zemo::test::write_file(train / (c + ".txt"), text);
  }
  const auto one = dir.path() / "one.txt", three = dir.path() / "three.txt";
  const auto bin = zemo::test::program("zemo-langid-train").string();
  for (const auto& [threads, out] : {std::pair{"1", one}, std::pair{"3", three}}) {
    const auto r = zemo::test::run({bin, "--train", train.string(), "--threads", threads, "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Byte for byte, whatever the thread count.
  ASSERT_EQ(zemo::test::read_file(one), zemo::test::read_file(three));

  const auto id = LanguageIdentifier::from_modelpath(one);
  EXPECT_EQ(id.full_classes(), real.full_classes());
  // Held-out lines of the same files.
  for (const auto& c : with_data) {
    const auto held = lines_of(zemo::test::shared_dir() / "langid/train" / (c + ".txt"), 1000, 1050);
    ASSERT_EQ(held.size(), 50u);
    int right = 0;
    for (const auto& l : held) right += id.classify(l).first == c;
    // At least 45 of 50 lines, or 90 percent, for each language by itself.
    EXPECT_GE(right, 45) << c;
  }

  // Tuned prior offsets go onto a finished model's priors and nowhere else.
  const auto offsets = dir.path() / "offsets.txt", shifted = dir.path() / "shifted.txt";
  zemo::test::write_file(offsets, "de 0.5\nen -1.25\n");
  const auto r = zemo::test::run(
      {bin, "--model", one.string(), "--prior-offsets", offsets.string(), "--out", shifted.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto moved = LanguageIdentifier::from_modelpath(shifted);
  const auto& cls = id.full_classes();
  const std::string text = "Das ist ein kleiner Text, the end.";
  // Each model extracts its own features from the same text. As only the priors may differ, each
  // class's score must move by its offset alone.
  const auto before = id.nb_classprobs(id.instance2fv(text)), after = moved.nb_classprobs(moved.instance2fv(text));
  for (std::size_t c = 0; c < cls.size(); ++c) {
    // Classes not named in the offsets file must stay where they were.
    const double want = cls[c] == "de" ? 0.5 : cls[c] == "en" ? -1.25 : 0.0;
    EXPECT_NEAR(moved.nb_pc()[c] - id.nb_pc()[c], want, 1e-5) << cls[c];
    EXPECT_NEAR(after[c] - before[c], want, 1e-5) << cls[c];
  }
  // A finished model without --prior-offsets leaves nothing to do, which counts as wrong usage:
  // status 2, not 1.
  EXPECT_EQ(zemo::test::run({bin, "--model", one.string(), "--out", shifted.string()}).status, 2);
}

TEST(Trainer, MissingCorpusFileFails) {
  const zemo::test::TempDir dir;
  // The directory has a file for en alone, so the other classes have none.
  zemo::test::write_file(dir.path() / "en.txt", "Only one class is here.\n");
  const auto r = zemo::test::run({zemo::test::program("zemo-langid-train").string(), "--train",
                                  dir.path().string(), "--out", (dir.path() / "m.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
  // A failed run must not leave a model file behind that could be taken for a finished one.
  EXPECT_FALSE(fs::exists(dir.path() / "m.txt"));
}

}  // namespace
}  // namespace zemo::langid
