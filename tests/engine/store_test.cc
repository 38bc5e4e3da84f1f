/*
 * Runs package installation, listing and removal against a store in a temporary folder. Archives
 * come from two builders: write_zip for ordinary packages, and craft_zip for entries whose names,
 * attributes or declared sizes are set by hand. They are written outside the store root and handed
 * to the fixture's engine. Refusals go through expect_refused, which compares the store before and
 * after, so those tests also prove that a failed install leaves nothing behind. Some archives
 * carry two faults at once, because the message that appears shows which check runs first.
 */
#include "offline/store.h"


#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "offline/engine.h"
#include "offline/route.h"
#include "tests/engine/zip_fixtures.h"
#include "tests/support/support.h"

using namespace zemo;
using namespace zemo::test;

namespace {

// expect_refused compares the text of a ModelError in full, so a change of wording in the store
// has to be repeated here.
constexpr const char* kTooLarge = "模型包超过 2 GB 上限。";
constexpr const char* kDigest = "模型 SHA-256 校验失败，未安装。";
// Two checks share this text, the entry count and repeated names, so a test of one must not trip
// the other.
constexpr const char* kEntries = "模型包条目过多或存在重复路径。";
constexpr const char* kSpace = "模型解压空间不足或包体积异常。";
constexpr const char* kUnsafe = "模型包包含不安全路径。";
constexpr const char* kOneFolder = "模型包应只包含一个模型目录。";
constexpr const char* kMetaSize = "模型元数据过大。";
constexpr const char* kInstalled = "该语言对已安装；请先移除再安装新版本。";
constexpr const char* kMissing = "模型包缺少推理模型或分词模型。";
constexpr const char* kBadCode = "请选择明确的原文和目标语言。";

// The codes go in unescaped: refused ones such as "auto" or "EN" work, text with quotes would
// break the JSON. Two-letter codes give 62 bytes.
std::string meta_json(const std::string& from, const std::string& to) {
  return "{\"from_code\": \"" + from + "\", \"to_code\": \"" + to + "\", \"package_version\": \"1.0\"}";
}

// A valid package assembled by hand (stored, regular-file attributes).
std::vector<RawEntry> raw_package(const std::string& from = "en", const std::string& to = "zh") {
  // ZIP keeps the Unix mode in the upper 16 bits of the external attributes; 0100644 is a regular
  // file with rw-r--r-- permissions. Tests below pick entries by position, so the order must stay:
  // metadata, weights, tokenizer.
  const std::uint32_t regular = 0100644u << 16;
  return {
      {"pkg/metadata.json", meta_json(from, to), std::nullopt, false, regular},
      {"pkg/model/model.bin", "weights", std::nullopt, false, regular},
      {"pkg/sentencepiece.model", "pieces", std::nullopt, false, regular},
  };
}

// `base` is taken by value, so a list such as missing_model can be extended for several cases and
// stays as it was.
std::vector<RawEntry> with(std::vector<RawEntry> base, std::vector<RawEntry> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Names the catch clause of expect_refused that must take the failure: ModelError, ArchiveError,
// or another std::exception.
enum class Kind { Model, Archive, Other };

class Store : public ::testing::Test {
 protected:
  // The order of these members matters: root is built from tmp, and the engine is given root.
  // Constructing the engine also creates the root folder, without which snapshot would have
  // nothing to walk and would throw.
  TempDir tmp;
  stdfs::path root = tmp / "store";
  std::unique_ptr<ZemoEngine> engine = std::make_unique<ZemoEngine>(root);
  // Shared by both helpers below, giving a0, a1 and so on, so a later archive in a test does not
  // overwrite an earlier one.
  int counter = 0;

  // Takes bytes that need not be a ZIP at all. The file lies beside the root, so it does not show
  // up in snapshot.
  stdfs::path archive_bytes(const std::string& bytes) {
    auto p = tmp / ("a" + std::to_string(counter++) + ".argosmodel");
    write_file(p, bytes);
    return p;
  }
  stdfs::path archive(const std::vector<ZipFile>& files) {
    auto p = tmp / ("a" + std::to_string(counter++) + ".argosmodel");
    write_zip(p, files);
    return p;
  }

  // Every path under the root with its content, so that "unchanged" means
  // byte for byte.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> s;
    for (auto& e : stdfs::recursive_directory_iterator(root)) {
      auto rel = stdfs::relative(e.path(), root).string();
      // A folder gets a marker as its value, so even an empty one left behind shows as a
      // difference.
      s[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return s;
  }

  // Installs `path`, expects the refusal, and checks that the store is
  // exactly as before (in particular, no ".install-" directory is left).
  void expect_refused(const stdfs::path& path, Kind kind, const std::string& message = "",
                      const std::string& expected = "") {
    // Recorded rather than assumed empty, since some tests refuse a package while another one is
    // installed.
    auto before = snapshot();
    auto pairs_before = engine->installed_pairs();
    // Hash small archives; the sparse giants are compared by size alone.
    auto fingerprint = [&] {
      auto size = stdfs::file_size(path);
      return size > (64u << 20) ? std::to_string(size) : sha256_file(path);
    };
    auto archive_before = fingerprint();
    try {
      engine->install_package(path, expected);
      // Non-fatal, so the comparisons after the try block still report what the unwanted install
      // changed.
      ADD_FAILURE() << "installed, expected " << message;
    } catch (const ModelError& e) {
      // The two specific types are caught ahead of std::exception, so neither can be counted as
      // Kind::Other.
      EXPECT_EQ(kind, Kind::Model) << e.what();
      EXPECT_EQ(e.what(), message);
    } catch (const ArchiveError& e) {
      EXPECT_EQ(kind, Kind::Archive) << e.what();
      // Only part of the text has to match here. An empty message is found at position 0 and so
      // accepts whatever the error says.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(kind, Kind::Other) << e.what();
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(engine->installed_pairs(), pairs_before);
    EXPECT_EQ(fingerprint(), archive_before) << "the archive itself must never change";
  }
};

}  // namespace

TEST_F(Store, InstallsListsAndWritesIntegrityRecord) {
  auto path = archive(package_files("en", "zh", "1.2"));
  const std::string digest = sha256_file(path);
  InstallResult r = engine->install_package(path);
  EXPECT_EQ(r.source, "en");
  EXPECT_EQ(r.target, "zh");
  EXPECT_EQ(r.sha256, digest);

  // An exact listing, so it also shows that no working folder stays behind after a successful
  // install.
  EXPECT_EQ(list_dir(root), std::vector<std::string>{"en_zh"});
  const auto pkg = root / "en_zh";
  EXPECT_EQ(read_file(pkg / "model" / "model.bin"), "weights");
  EXPECT_EQ(read_file(pkg / "README.md"), "about");
  // The flag is false because no expected digest was passed; the next test covers true.
  EXPECT_EQ(read_file(pkg / INTEGRITY_FILE), "{\"sha256\": \"" + digest + "\", \"verified_against_expected\": false}");

  auto pairs = engine->installed_pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], (PairRecord{"en", "zh", "1.2", (root / "en_zh").string()}));
  EXPECT_TRUE(stdfs::exists(path)) << "the installer never deletes the archive";
}

TEST_F(Store, ExpectedDigestInEitherCase) {
  auto path = archive(package_files("en", "de"));
  std::string upper = sha256_file(path);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = engine->install_package(path, upper);
  EXPECT_EQ(read_file(root / "en_de" / INTEGRITY_FILE),
            "{\"sha256\": \"" + r.sha256 + "\", \"verified_against_expected\": true}");
}

TEST_F(Store, WrongDigestFailsBeforeTheArchiveIsOpened) {
  // Not a ZIP at all: the digest refusal proves the archive was never read as one.
  expect_refused(archive_bytes("not a zip"), Kind::Model, kDigest, std::string(64, '0'));
  // Not trimmed.
  auto good = archive(package_files("en", "de"));
  // The right digest plus one space, 65 characters, has to be refused as it stands.
  expect_refused(good, Kind::Model, kDigest, sha256_file(good) + " ");
}

TEST_F(Store, NormalisesCodesFromMetadata) {
  auto r = engine->install_package(archive(package_files("zh-Hans", "en")));
  EXPECT_EQ(r.source, "zh");
  // The folder is named after the normalised codes, which is also the name remove_package looks
  // for.
  EXPECT_TRUE(stdfs::is_directory(root / "zh_en"));
  EXPECT_EQ(engine->installed_pairs().at(0).source, "zh");
}

TEST_F(Store, SecondInstallOfAPairIsRefused) {
  engine->install_package(archive(package_files("en", "zh", "1.0")));
  // A higher version does not replace the installed one; the pair has to be removed first.
  expect_refused(archive(package_files("en", "zh", "2.0", "other")), Kind::Model, kInstalled);
  EXPECT_EQ(engine->installed_pairs().at(0).version, "1.0");
  // The check comes before extraction: a broken package of an installed pair
  // still gets this message.
  auto broken = package_files("en", "zh");
  broken.pop_back();
  broken.pop_back();  // no tokenizer
  expect_refused(archive(broken), Kind::Model, kInstalled);
}

TEST_F(Store, HandAssembledPackageInstalls) {
  // The crafted archives below differ from this one only by what they test.
  engine->install_package(archive_bytes(craft_zip(raw_package())));
  EXPECT_EQ(read_file(root / "en_zh" / "model" / "model.bin"), "weights");
}

TEST_F(Store, TokenizerMayBeBpe) {
  auto files = package_files("en", "fr");
  // Relies on the order in which package_files returns its entries: index 5 must be the tokenizer,
  // or another file gets renamed.
  files[5].name = "pkg/bpe.model";
  engine->install_package(archive(files));
  EXPECT_TRUE(stdfs::is_regular_file(root / "en_fr" / "bpe.model"));
}

TEST_F(Store, HostileArchivesAreRefusedAndLeaveNoTrace) {
  // `message` is nullptr where only the kind of failure matters and the wording is left open.
  struct Case {
    const char* label;
    std::string bytes;
    Kind kind;
    const char* message;
  };
  // Octal 0120000 is the symbolic link type, placed in the same upper 16 bits as the mode in
  // raw_package.
  const std::uint32_t link = 0120777u << 16;
  const char* kLarger = "larger than its declared size";
  std::vector<RawEntry> duplicate = with(raw_package(), {{"pkg/model/model.bin", "again"}});
  std::vector<RawEntry> missing_tokenizer = raw_package();
  missing_tokenizer.pop_back();
  std::vector<RawEntry> missing_model = raw_package();
  // Index 1 is pkg/model/model.bin in raw_package's order.
  missing_model.erase(missing_model.begin() + 1);
  std::string valid = craft_zip(raw_package());

  // An entry's third field is the size its record declares, whatever the data holds. Two entries
  // of 2147483649 declare 4294967298 bytes, two above 4 GiB; a single 32-bit size could not get
  // there. 1048577 is one byte above 1 MiB. The rows with two faults fix the order of the checks:
  // duplicates and space come before unsafe paths, unsafe paths before the single-folder rule, and
  // that rule before the metadata size.
  std::vector<Case> cases = {
      {"dot-dot", craft_zip(with(raw_package(), {{"../x", "x"}})), Kind::Model, kUnsafe},
      {"absolute", craft_zip(with(raw_package(), {{"/x", "x"}})), Kind::Model, kUnsafe},
      {"inner dot-dot", craft_zip(with(raw_package(), {{"a/../b", "x"}})), Kind::Model, kUnsafe},
      {"dot-dot inside folder", craft_zip(with(raw_package(), {{"pkg/model/../../x", "x"}})), Kind::Model, kUnsafe},
      {"backslash", craft_zip(with(raw_package(), {{"a\\b", "x"}})), Kind::Model, kUnsafe},
      {"backslash inside folder", craft_zip(with(raw_package(), {{"pkg\\..\\x", "x"}})), Kind::Model, kUnsafe},
      {"drive colon", craft_zip(with(raw_package(), {{"C:x", "x"}})), Kind::Model, kUnsafe},
      {"colon inside folder", craft_zip(with(raw_package(), {{"pkg/a:b", "x"}})), Kind::Model, kUnsafe},
      {"symlink", craft_zip(with(raw_package(), {{"pkg/link", "/etc/passwd", std::nullopt, false, link}})),
       Kind::Model, kUnsafe},
      {"README beside the folder", craft_zip(with(raw_package(), {{"README", "x"}})), Kind::Model, kOneFolder},
      {"two folders", craft_zip(with(raw_package(), {{"other/x", "x"}})), Kind::Model, kOneFolder},
      {"empty archive", craft_zip({}), Kind::Model, kOneFolder},
      {"only dot entries", craft_zip({{"./", ""}, {".//", ""}}), Kind::Model, kOneFolder},
      {"duplicate names", craft_zip(duplicate), Kind::Model, kEntries},
      {"metadata declared over 1 MiB",
       craft_zip(with({{"pkg/metadata.json", meta_json("en", "zh"), 1048577}}, {raw_package()[1], raw_package()[2]})),
       Kind::Model, kMetaSize},
      {"no tokenizer", craft_zip(missing_tokenizer), Kind::Model, kMissing},
      {"no model.bin", craft_zip(missing_model), Kind::Model, kMissing},
      {"model.bin is a directory", craft_zip(with(missing_model, {{"pkg/model/model.bin/", ""}})), Kind::Model,
       kMissing},
      {"model.bin misplaced", craft_zip(with(missing_model, {{"pkg/model.bin", "w"}})), Kind::Model, kMissing},
      {"refused code", craft_zip(raw_package("auto", "zh")), Kind::Model, kBadCode},
      {"upper-case code", craft_zip(raw_package("EN", "zh")), Kind::Model, kBadCode},
      {"declared sizes above 4 GiB",
       craft_zip(with(raw_package(), {{"pkg/a", "", 2147483649u}, {"pkg/b", "", 2147483649u}})), Kind::Model, kSpace},
      // The checks run in a fixed order: the earlier one wins.
      {"duplicates before unsafe", craft_zip(with(duplicate, {{"../x", "x"}})), Kind::Model, kEntries},
      {"space before unsafe",
       craft_zip(with(raw_package(), {{"../a", "", 2147483649u}, {"pkg/b", "", 2147483649u}})), Kind::Model, kSpace},
      {"unsafe before folders", craft_zip(with(raw_package(), {{"other/x", "x"}, {"/x", "x"}})), Kind::Model,
       kUnsafe},
      {"folders before metadata size",
       craft_zip({{"pkg/metadata.json", "{}", 1048577}, {"other/model/model.bin", "w"}}), Kind::Model, kOneFolder},
      // Failures of the archive reader and the parser keep their own kind.
      {"not a zip", "this is not a zip archive", Kind::Archive, nullptr},
      {"truncated", valid.substr(0, valid.size() / 2), Kind::Archive, nullptr},
      {"cut central directory", valid.substr(0, valid.size() - 30), Kind::Archive, nullptr},
      {"no metadata.json", craft_zip({raw_package()[1], raw_package()[2]}), Kind::Archive, "pkg/metadata.json"},
      {"metadata not JSON", craft_zip(with({{"pkg/metadata.json", "{from_code"}}, {raw_package()[1], raw_package()[2]})),
       Kind::Other, nullptr},
      {"metadata lacks to_code",
       craft_zip(with({{"pkg/metadata.json", "{\"from_code\": \"en\"}"}}, {raw_package()[1], raw_package()[2]})),
       Kind::Other, nullptr},
      {"metadata code not text",
       craft_zip(with({{"pkg/metadata.json", "{\"from_code\": 5, \"to_code\": \"zh\"}"}},
                      {raw_package()[1], raw_package()[2]})),
       Kind::Other, nullptr},
      {"metadata is a list", craft_zip(with({{"pkg/metadata.json", "[1]"}}, {raw_package()[1], raw_package()[2]})),
       Kind::Other, nullptr},
      // Entries whose data is larger than their record declares: extraction
      // stops at the declared size.
      {"stored data longer than declared",
       craft_zip(with(raw_package(), {{"pkg/big", std::string(100000, 'x'), 10}})), Kind::Archive, kLarger},
      {"deflate bomb under a small declared size",
       craft_zip(with(raw_package(), {{"pkg/bomb", std::string(8 << 20, '\0'), 100, true}})), Kind::Archive, kLarger},
      {"metadata inflating past its declared size",
       craft_zip(with({{"pkg/metadata.json", meta_json("en", "zh") + std::string(2 << 20, ' '), 200, true}},
                      {raw_package()[1], raw_package()[2]})),
       Kind::Archive, kLarger},
      {"data shorter than declared", craft_zip(with(raw_package(), {{"pkg/short", "abc", 50}})), Kind::Archive,
       nullptr},
  };
  // One installed pair, so that "unchanged" covers an existing package too.
  engine->install_package(archive(package_files("de", "en")));
  for (const auto& c : cases) {
    // The failing lines lie inside expect_refused and are the same for all rows, so the label is
    // what identifies the archive.
    SCOPED_TRACE(c.label);
    // A std::string must not be built from nullptr, so a missing message becomes the empty one
    // that matches any text.
    expect_refused(archive_bytes(c.bytes), c.kind, c.message ? c.message : "");
  }
}

TEST_F(Store, SymlinkEntryWrittenByLibzipIsRefused) {
  auto files = package_files("en", "zh");
  // The third field makes this a link entry, with the link's target as its data.
  files.push_back({"pkg/link", "../../outside", true});
  expect_refused(archive(files), Kind::Model, kUnsafe);
}

TEST_F(Store, EntryCountLimit) {
  // 50000 entries pass the count check (the last one then fails the path
  // check); 50001 do not.
  std::vector<RawEntry> entries = raw_package();
  while (entries.size() < 49999) entries.push_back({"pkg/f/" + std::to_string(entries.size()), ""});
  // The fillers are numbered by list length, pkg/f/3 to pkg/f/49998, so no name repeats; a repeat
  // would give the same message as the count limit and blur the result. This entry is number
  // 50000.
  entries.push_back({"../x", ""});
  ASSERT_EQ(entries.size(), 50000u);
  expect_refused(archive_bytes(craft_zip(entries)), Kind::Model, kUnsafe);
  entries.push_back({"pkg/one-more", ""});
  // The unsafe entry is still present, so getting kEntries also shows that counting comes before
  // the path check.
  expect_refused(archive_bytes(craft_zip(entries)), Kind::Model, kEntries);
}

TEST_F(Store, MetadataOfExactlyOneMebibyteIsAccepted) {
  std::string meta = meta_json("en", "it");
  // Pads the object just before its closing brace. The added key and quotes take 11 characters,
  // which the formula subtracts: 62 bytes of metadata, 11 of syntax and 1048503 of padding make
  // 1048576.
  meta.insert(meta.size() - 1, ", \"pad\": \"" + std::string(1048576 - meta.size() - 11, 'x') + "\"");
  ASSERT_EQ(meta.size(), 1048576u);
  auto entries = raw_package();
  entries[0].data = meta;
  engine->install_package(archive_bytes(craft_zip(entries)));
  EXPECT_TRUE(stdfs::is_directory(root / "en_it"));
}

TEST_F(Store, ExpandedSizeLimit) {
  // Declared sizes summing to exactly 4 GiB pass that check (the unsafe entry
  // then shows it); one byte more does not.
  auto entries = raw_package();
  // Real data counts towards the limit as well: 62 bytes of metadata, 7 of weights and 6 of
  // tokenizer, 75 in all.
  std::uint64_t rest = 0;
  for (const auto& e : entries) rest += e.data.size();
  entries.push_back({"pkg/a", "", 2147483648u});
  // With `rest` at 75 this declares 4294967296 - 2147483648 - 75 = 2147483573 bytes, bringing the
  // sum exactly to the limit.
  entries.push_back({"pkg/b", "", static_cast<std::uint32_t>(MAX_EXPANDED - 2147483648u - rest)});
  entries.push_back({"../x", ""});
  // On a disk with too little free space the install would stop with kSpace instead, so this half
  // runs only where there is room.
  if (free_space(root) >= MAX_EXPANDED + SPACE_HEADROOM)
    expect_refused(archive_bytes(craft_zip(entries)), Kind::Model, kUnsafe);
  // Index 4 is pkg/b, after the three package entries and pkg/a. This half needs no free space,
  // since a full disk gives the same message.
  entries[4].declared = *entries[4].declared + 1;
  expect_refused(archive_bytes(craft_zip(entries)), Kind::Model, kSpace);
}

TEST_F(Store, ArchiveSizeLimitWithSparseFiles) {
  // Holes of a tmpfs file read back without touching the disk, which keeps
  // hashing 2 GiB quick.
  stdfs::path dir = tmp.path();
  std::error_code ec;
  // Borrows the scratch folder's own name, to keep clear of other folders in the shared /dev/shm.
  const stdfs::path shm = stdfs::path("/dev/shm") / tmp.path().filename();
  // Where /dev/shm is absent or the folder cannot be created, `dir` stays the scratch folder and
  // the test still runs, only slower.
  if (stdfs::is_directory("/dev/shm", ec) && stdfs::create_directory(shm, ec)) dir = shm;
  struct Cleanup {
    stdfs::path p, scratch;
    // Runs however the test ends. The folder in /dev/shm lies outside tmp and has to be removed
    // here; the scratch folder belongs to the fixture and is left alone. The error_code overload
    // keeps remove_all from throwing a file system error out of a destructor.
    ~Cleanup() {
      std::error_code ec;
      if (p != scratch) stdfs::remove_all(p, ec);
    }
  } cleanup{dir, tmp.path()};
  auto sparse = [&](std::uint64_t size) {
    auto p = dir / ("sparse" + std::to_string(size));
    write_file(p, "");
    // Growing an empty file this way leaves a hole that reads as zeros, so no 2 GiB of data are
    // written.
    stdfs::resize_file(p, size);
    return p;
  };
  expect_refused(sparse(MAX_ARCHIVE + 1), Kind::Model, kTooLarge);
  // At the limit the size check passes; zeros are no ZIP archive.
  expect_refused(sparse(MAX_ARCHIVE), Kind::Archive);
}

TEST_F(Store, MissingArchiveIsAFileSystemError) {
  EXPECT_THROW(engine->install_package(tmp / "absent.argosmodel"), std::filesystem::filesystem_error);
  // A folder given in place of an archive fails the same way as a missing file.
  EXPECT_THROW(engine->install_package(tmp.path()), std::filesystem::filesystem_error);
  EXPECT_TRUE(list_dir(root).empty());
}

TEST_F(Store, ListingSkipsMalformedPackagesAndSortsByName) {
  // Writes a folder straight into the store, bypassing the installer. The packages listed below
  // have neither weights nor an integrity record, so listing depends on metadata.json alone.
  auto put = [&](const std::string& dir, const std::string& meta) {
    stdfs::create_directories(root / dir);
    write_file(root / dir / "metadata.json", meta);
  };
  put("a_bad", "{not json");
  put("b_nofrom", "{\"to_code\": \"en\"}");
  put("c_refused", "{\"from_code\": \"EN\", \"to_code\": \"de\"}");
  put("d_number", "{\"from_code\": 1, \"to_code\": \"de\"}");
  put("e_list", "[\"en\", \"de\"]");
  // The codes are fine; a single byte that is not UTF-8 in an unrelated key is enough to skip the
  // package.
  put("f_utf8", "{\"from_code\": \"en\", \"to_code\": \"de\", \"x\": \"\xff\"}");
  put("g_auto", "{\"from_code\": \"auto\", \"to_code\": \"de\"}");
  // Valid metadata in both dot folders, so it is their names alone that keep working folders out
  // of the list.
  put(".install-abc", meta_json("en", "de"));
  put(".fetch-abc", meta_json("en", "de"));
  // Here metadata.json exists but is a folder, which must be skipped without ending the listing.
  stdfs::create_directories(root / "h_dir" / "metadata.json");
  stdfs::create_directories(root / "i_empty");
  write_file(root / "metadata.json", meta_json("en", "de"));
  // The folder name need not match the codes: "custom" is listed as en to de, beside en_de with
  // the same pair.
  put("custom", "{\"from_code\": \"en\", \"to_code\": \"de\", \"package_version\": \"版本二\"}");
  // Without package_version the pair is still listed, with an empty version.
  put("en_de", "{\"from_code\": \"en\", \"to_code\": \"de\"}");
  put("zz", "{\"from_code\": \"zh-Hans\", \"to_code\": \"pt-BR\", \"package_version\": \"3\"}");
  put("Zed", meta_json("fr", "en"));

  auto pairs = engine->installed_pairs();
  // Kept apart from the others because its place varies: first where "Z" sorts before "c", third,
  // between en_de and zz, where case is ignored.
  const PairRecord zed{"fr", "en", "1.0", (root / "Zed").string()};
  std::vector<PairRecord> expected = {
      {"en", "de", "版本二", (root / "custom").string()},
      {"en", "de", "", (root / "en_de").string()},
      {"zh", "pb", "3", (root / "zz").string()},
  };
  // By code point, upper case first; where the system ignores case, as its
  // own listings do.
  expected.insert(kNamesIgnoreCase ? expected.begin() + 2 : expected.begin(), zed);
  EXPECT_EQ(pairs, expected);
  // Routes take the directory that sorts first.
  EXPECT_EQ(route(pairs, "en", "de").at(0).path, (root / "custom").string());

  // Removal addresses only the directory named after the codes.
  engine->remove_package("en", "de");
  EXPECT_FALSE(stdfs::exists(root / "en_de"));
  EXPECT_TRUE(stdfs::exists(root / "custom"));
  // Four pairs were listed and one is gone; en to de remains available through "custom".
  EXPECT_EQ(engine->installed_pairs().size(), 3u);
}

TEST_F(Store, Remove) {
  engine->remove_package("en", "zh");  // not installed: silent
  engine->install_package(archive(package_files("zh", "en")));
  // A refused code throws even though a missing pair is silent, and the installed package stays.
  EXPECT_THROW(engine->remove_package("auto", "en"), ModelError);
  EXPECT_TRUE(stdfs::exists(root / "zh_en"));
  // Removal normalises its arguments as installation does, so zh-Hans finds the folder zh_en.
  engine->remove_package("zh-Hans", "en");
  EXPECT_TRUE(list_dir(root).empty());
  EXPECT_TRUE(engine->installed_pairs().empty());
  // Installing again after removal works.
  engine->install_package(archive(package_files("zh", "en", "2.0")));
  EXPECT_EQ(engine->installed_pairs().at(0).version, "2.0");
}

TEST(Engine, CreatesItsRoot) {
  // Uses no fixture, since Store would already have built an engine on its own root. Neither "a"
  // nor "b" exists yet, so the parent folder has to be created as well.
  TempDir tmp;
  ZemoEngine engine(tmp / "a" / "b");
  EXPECT_TRUE(stdfs::is_directory(tmp / "a" / "b"));
  EXPECT_EQ(engine.root, tmp / "a" / "b");
  // The first engine is still alive here, so two engines may be open on one root at the same time.
  ZemoEngine again(tmp / "a" / "b");  // existing root is fine
  EXPECT_TRUE(again.installed_pairs().empty());
}
