// The model cache across store changes: a failed install leaves the loaded
// model in place, a successful install or a removal clears it.
#include <gtest/gtest.h>

#include "offline/engine.h"
#include "offline/pipeline.h"
#include "offline/store.h"
#include "tests/engine/zip_fixtures.h"
#include "tests/pipeline/packages.h"

using namespace zemo;
namespace stdfs = std::filesystem;

TEST(StoreAndCache, FailedInstallsKeepTheLoadedModelSuccessfulOnesClearIt) {
  test::TempDir t;
  stdfs::path root = t / "store";
  stdfs::create_directories(root);
  test::make_package(root, "en", "fr");
  int loads = 0;
  pipeline::set_observer({[&](const stdfs::path&) { ++loads; }, nullptr});
  ZemoEngine engine(root);
  std::string first = engine.translate("Hello, how are you?", "en", "fr");
  ASSERT_EQ(loads, 1);

  // Not a ZIP archive, a second package for an installed pair, a package
  // without a tokenizer model: each fails and the model stays loaded.
  test::write_file(t / "junk.argosmodel", "not a zip");
  EXPECT_ANY_THROW(engine.install_package(t / "junk.argosmodel"));
  test::write_zip(t / "dup.argosmodel", test::package_files("en", "fr"));
  EXPECT_THROW(engine.install_package(t / "dup.argosmodel"), ModelError);
  auto files = test::package_files("en", "de");
  std::erase_if(files, [](const test::ZipFile& f) {
    return f.name.find("sentencepiece.model") != std::string::npos || f.name.find("bpe.model") != std::string::npos;
  });
  test::write_zip(t / "notok.argosmodel", files);
  try {
    engine.install_package(t / "notok.argosmodel");
    ADD_FAILURE() << "installed a package without a tokenizer model";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "模型包缺少推理模型或分词模型。");
  }
  EXPECT_EQ(engine.translate("Hello, how are you?", "en", "fr"), first);
  EXPECT_EQ(loads, 1);

  // A successful install of another pair empties the cache.
  test::write_zip(t / "ende.argosmodel", test::package_files("en", "de"));
  engine.install_package(t / "ende.argosmodel");
  EXPECT_EQ(engine.translate("Hello, how are you?", "en", "fr"), first);
  EXPECT_EQ(loads, 2);
  // So does a removal, even of a pair that is not installed.
  engine.remove_package("ja", "ko");
  engine.translate("Hello, how are you?", "en", "fr");
  EXPECT_EQ(loads, 3);
  pipeline::set_observer({});
}

// model.bin rewritten by another process while a translation reads it (here
// right before the model runs): the model is loaded again and the request
// answered from it; a file that keeps changing gives a clear error.
TEST(StoreAndCache, ModelRewrittenDuringATranslationIsLoadedAgain) {
  // On Windows nobody can write to the mapped file (tests/windows checks that).
  ZEMO_REQUIRE(Shell);
  test::TempDir t;
  stdfs::path root = t / "store";
  stdfs::create_directories(root);
  // A private copy of model.bin: the test rewrites it, and a link would
  // write through into the shared reference data under every other test.
  test::PackageOptions o;
  o.copy_model_bin = true;
  test::make_package(root, "en", "fr", o);
  stdfs::path bin;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.path().filename() == "model.bin") bin = e.path();
  ASSERT_FALSE(stdfs::is_symlink(bin));
  ASSERT_FALSE(bin.empty());
  int loads = 0, rewrites_left = 0;
  auto rewrite = [&](const std::vector<std::string>&) {
    if (rewrites_left == 0) return;
    --rewrites_left;
    // The same bytes written again in place (emptied first, as cp does).
    const auto r = test::run({"/bin/sh", "-c", "cp \"$1\" \"$1.keep\" && cp \"$1.keep\" \"$1\"", "sh", bin.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  pipeline::set_observer({[&](const stdfs::path&) { ++loads; }, rewrite});
  ZemoEngine engine(root);
  const std::string first = engine.translate("Hello, how are you?", "en", "fr");
  ASSERT_EQ(loads, 1);
  rewrites_left = 1;
  EXPECT_EQ(engine.translate("Hello, how are you?", "en", "fr"), first);
  EXPECT_EQ(loads, 2);
  rewrites_left = 2;
  try {
    engine.translate("Hello, how are you?", "en", "fr");
    ADD_FAILURE() << "translated while the model file kept changing";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "模型文件在翻译过程中被改动，请稍后重试。");
  }
  EXPECT_EQ(engine.translate("Hello, how are you?", "en", "fr"), first);
  pipeline::set_observer({});
}

// Removing and upgrading a pair whose model is loaded, by this engine and by
// another one on the same store (as the desktop's worker holds it while the
// command line removes it): the package leaves the store in one step and a
// new version installs and translates; the other holder fails cleanly
// instead of translating from a package that is gone. On Windows the loaded
// model is a mapped, open file.
TEST(StoreAndCache, ALoadedPairCanBeRemovedAndInstalledAgain) {
  test::TempDir t;
  stdfs::path root = t / "store";
  stdfs::create_directories(root);
  // The package as an archive, for the installs.
  test::PackageOptions o;
  o.copy_model_bin = true;
  const stdfs::path built = test::make_package(t / "src", "en", "fr", o);
  std::vector<test::ZipFile> files;
  for (const auto& e : stdfs::recursive_directory_iterator(built)) {
    const std::string name = "pkg/" + e.path().lexically_relative(built).generic_string();
    files.push_back(e.is_directory() ? test::ZipFile{name + "/", ""} : test::ZipFile{name, test::read_file(e.path())});
  }
  test::write_zip(t / "enfr.argosmodel", files);

  ZemoEngine engine(root);
  auto other_engine = std::make_unique<ZemoEngine>(root);
  ZemoEngine& other = *other_engine;
  engine.install_package(t / "enfr.argosmodel");
  const std::string expected = "Le livre est sur la table.";
  ASSERT_EQ(engine.translate("The book is on the table.", "en", "fr"), expected);
  ASSERT_EQ(other.translate("The book is on the table.", "en", "fr"), expected);

  auto store_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root)) names.push_back(e.path().filename().string());
    return names;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    engine.remove_package("en", "fr");
    EXPECT_TRUE(engine.installed_pairs().empty());
    EXPECT_FALSE(stdfs::exists(root / "en_fr"));
    EXPECT_THROW(other.translate("The book is on the table.", "en", "fr"), std::exception);
    EXPECT_THROW(engine.translate("The book is on the table.", "en", "fr"), std::exception);

    engine.install_package(t / "enfr.argosmodel");
    EXPECT_EQ(engine.translate("The book is on the table.", "en", "fr"), expected);
    EXPECT_EQ(other.translate("The book is on the table.", "en", "fr"), expected);
  }
  // What the other engine still holds open goes with the next sweep once it
  // lets go; nothing is left behind.
  engine.remove_package("en", "fr");
  EXPECT_TRUE(engine.installed_pairs().empty());
  other_engine.reset();
  remove_abandoned_work(root);
  EXPECT_TRUE(store_names().empty());
}
