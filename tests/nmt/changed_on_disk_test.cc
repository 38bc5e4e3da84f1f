// A model file changed by another process while it is mapped: a clear error
// or the old translation, never a crash. POSIX: the other processes are shell
// commands; on Windows the file is opened without write sharing, so no other
// process can change it while it is in use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "nmt/mapped_file.h"
#include "nmt/model_file.h"
#include "nmt/translator.h"
#include "nmt/vocabulary.h"
#include "tests/support/support.h"
#include "tools/nmt/model_writer.h"

namespace zemo::nmt {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// model.bin shortened or rewritten by another process after it was mapped
// (weights are read in place): a clear error, or the old translation when
// the old file is still the one mapped; never a crash (SIGBUS).
class ChangedOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    writer::TinyOptions o;
    o.d_model = 64;
    o.heads = 4;
    o.ffn = 256;
    o.source_vocab = o.target_vocab = 300;
    o.weight_type = writer::WeightType::i8;  // read in place
    o.weight_std = 1.0f;
    model_ = writer::make_tiny_model(o);
    writer::write_tiny_model(dir_.path(), model_);
    bin_ = dir_ / "model.bin";
    size_ = stdfs::file_size(bin_);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> s;
      for (int t = 0; t < 6 + 3 * i; ++t) s.push_back(model_.source_tokens[4 + (37 * i + 11 * t) % 290]);
      batch_.push_back(s);
    }
  }
  std::unique_ptr<Translator> load() const {
    TranslatorOptions o;
    o.intra_threads = 2;
    return std::make_unique<Translator>(dir_.path().string(), o);
  }
  std::vector<TranslationResult> translate(Translator& t) const {
    TranslationOptions o;
    o.max_decoding_length = 12;
    return t.translate_batch(batch_, o);
  }
  static std::vector<std::vector<std::string>> tokens(const std::vector<TranslationResult>& r) {
    std::vector<std::vector<std::string>> out;
    for (const auto& x : r) out.push_back(x.tokens);
    return out;
  }
  // A shell command line run as its own process, the model file as $1.
  void other_process(const std::string& script) const {
    const auto r = test::run({"/bin/sh", "-c", script, "sh", bin_.string()});
    ASSERT_EQ(r.status, 0) << script << ": " << r.err;
  }
  writer::TinyModel model_;
  test::TempDir dir_;
  stdfs::path bin_;
  std::uintmax_t size_ = 0;
  std::vector<std::vector<std::string>> batch_;
};

TEST_F(ChangedOnDisk, ShortenedOrRewrittenGivesAClearErrorAndARenameKeepsTheOldModel) {
  ASSERT_GT(size_, 16u * 4096) << "the weights should span many pages";
  const auto ref = tokens(translate(*load()));
  const std::string half = std::to_string(size_ / 2);
  struct Case {
    const char* name;
    std::string script;
    bool old_translation;  // the mapped file is still intact
  };
  const Case cases[] = {
      {"shortened to half", "truncate -s " + half + " \"$1\"", false},
      {"emptied", "truncate -s 0 \"$1\"", false},
      {"emptied and written again", "cp \"$1\" \"$1.keep\" && cp \"$1.keep\" \"$1\"", false},
      {"bytes overwritten in place", "dd if=/dev/zero of=\"$1\" bs=1024 seek=8 count=16 conv=notrunc 2>/dev/null", false},
      {"replaced by a rename", "cp \"$1\" \"$1.new\" && truncate -s 100 \"$1.new\" && mv \"$1.new\" \"$1\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer::write_tiny_model(dir_.path(), model_);
    auto t = load();
    ASSERT_EQ(tokens(translate(*t)), ref);
    other_process(c.script);
    if (c.old_translation) {
      EXPECT_EQ(tokens(translate(*t)), ref);
      continue;
    }
    try {
      translate(*t);
      ADD_FAILURE() << "translated on a changed model file";
    } catch (const ModelFileChanged& e) {
      EXPECT_THAT(e.what(), HasSubstr("changed on disk"));
    }
    // It stays refused: what the view holds is neither file.
    EXPECT_THROW(translate(*t), ModelFileChanged);
  }
}

// The reads past a shortened end themselves: zeros, and the change is seen.
TEST_F(ChangedOnDisk, ReadsPastAShortenedEndSeeZerosInsteadOfSigbus) {
  const std::vector<std::uint8_t> before = [&] {
    std::ifstream in(bin_, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  MappedFile m(bin_.string());
  ASSERT_EQ(m.size(), before.size());
  EXPECT_FALSE(m.changed());
  const std::size_t cut = 3 * 4096 + 100;
  other_process("truncate -s " + std::to_string(cut) + " \"$1\"");
  std::size_t nonzero_after = 0, same_before = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i < cut) same_before += m.data()[i] == before[i];
    else nonzero_after += m.data()[i] != 0;
  }
  EXPECT_EQ(same_before, cut);
  EXPECT_EQ(nonzero_after, 0u);
  EXPECT_TRUE(m.changed());
}

// Another process keeps shortening and rewriting the file while models are
// loaded and used: every outcome is the right translation or a clear error.
TEST_F(ChangedOnDisk, ConcurrentRewritesNeverCrashOrGiveOtherOutputs) {
  const auto ref = tokens(translate(*load()));
  other_process("cp \"$1\" \"$1.orig\"");
  test::Child writer({"/bin/sh", "-c",
                      "while :; do truncate -s " + std::to_string(size_ / 3) + " \"$1\"; cp \"$1.orig\" \"$1\"; done", "sh",
                      bin_.string()});
  int translated = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    std::unique_ptr<Translator> t;
    try {
      t = load();
    } catch (const std::runtime_error& e) {
      EXPECT_STRNE(e.what(), "");
      ++refused;
      continue;
    }
    try {
      EXPECT_EQ(tokens(translate(*t)), ref) << "iteration " << i;
      ++translated;
    } catch (const ModelFileChanged&) {
      ++refused;
    }
  }
  writer.stop(SIGKILL, 5000);
  EXPECT_EQ(translated + refused, 40);
  std::cout << "[changed on disk] translated " << translated << ", refused " << refused << " of 40\n";
}

}  // namespace
}  // namespace zemo::nmt
