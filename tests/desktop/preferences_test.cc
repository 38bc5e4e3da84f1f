/*
 * Pins the stored form of the preferences byte for byte and the rules for reading it back. The
 * tests work on real files in temporary directories: loading tests write a text and compare the
 * result with DEFAULTS plus the expected changes, while saving tests compare the bytes on disk
 * with edited copies of DEFAULT_FILE. When no path is given, the location depends on APPDATA or
 * HOME, so those tests redirect the variables through EnvGuard first. After saves, has_temporary
 * checks that no work file stayed behind.
 */
#include "desktop/core/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace zemo::desktop {
namespace {

using zemo::test::list_dir;
using zemo::test::read_file;
using zemo::test::TempDir;
using zemo::test::write_file;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class EnvGuard {
 public:
  // The old value is copied into a std::string before the environment changes, because the pointer
  // from getenv may not stay valid after setenv or unsetenv. A variable that was not set leaves
  // old_ without a value, which differs from one that was set to empty text.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Guards for one variable may nest: they are destroyed in reverse order, so each puts back what
  // it found.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not copied, and used again in the destructor, so the name must outlive the guard. The string
  // literals passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Expected text of a defaults file with "\n" line ends: two spaces of indent, keys in the order of
// DEFAULTS and no line end after the closing brace. Other expected files are derived from it, so a
// changed default or a new key has to be entered here too.
const char* const DEFAULT_FILE =
    "{\n"
    "  \"source\": \"auto\",\n"
    "  \"target\": \"zh\",\n"
    "  \"fallback\": \"en\",\n"
    "  \"topmost\": true,\n"
    "  \"auto_speak\": false,\n"
    "  \"hotkey\": \"ctrl_alt_t\",\n"
    "  \"auto_selection\": false,\n"
    "  \"copy_fallback\": true,\n"
    "  \"voice\": \"en-US\",\n"
    "  \"chinese_action\": \"reading\",\n"
    "  \"oxford_enabled\": false,\n"
    "  \"oxford_id\": \"\",\n"
    "  \"api_base\": \"https://api.openai.com/v1\",\n"
    "  \"api_model\": \"\",\n"
    "  \"region_hotkey\": \"ctrl_alt_o\"\n"
    "}";

// Stepping p over the inserted text keeps the search out of it. When "\n" becomes "\r\n", the new
// "\n" would otherwise be found again and the loop would not end. `from` must not be empty, since
// an empty text matches at every position.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// rfind with position 0 can match only at the start of a name, so this is a prefix test.
bool has_temporary(const stdfs::path& dir) {
  for (const auto& name : list_dir(dir))
    if (name.rfind(".preferences-", 0) == 0) return true;
  return false;
}

TEST(Preferences, DefaultsHoldTheFifteenKeysInOrder) {
  std::vector<std::string> keys;
  for (auto it = DEFAULTS.begin(); it != DEFAULTS.end(); ++it) keys.push_back(it.key());
  // Comparing lists rather than sets makes the order part of the check; the text of a saved file
  // follows the same order.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "fallback", "topmost", "auto_speak", "hotkey",
                                            "auto_selection", "copy_fallback", "voice", "chinese_action",
                                            "oxford_enabled", "oxford_id", "api_base", "api_model",
                                            "region_hotkey"}));
  EXPECT_EQ(_format_preferences(DEFAULTS, "\n"), DEFAULT_FILE);
}

TEST(Preferences, SaveFillsDefaultsDropsExtrasAndRoundTrips) {
  TempDir dir;
  auto file = dir / "nested" / "deeper" / "preferences.json";  // parents are created
  // Two known keys replace their defaults and two unknown ones must vanish, so the file still
  // holds fifteen keys.
  Preferences values = {{"target", "de"}, {"auto_speak", true}, {"not_a_key", "x"}, {"also_not", 5}};
  save_preferences(values, file, "\n");
  std::string expected = replace_all(DEFAULT_FILE, "\"target\": \"zh\"", "\"target\": \"de\"");
  // The pattern includes the key because a bare `false` occurs several times in the file.
  expected = replace_all(expected, "\"auto_speak\": false", "\"auto_speak\": true");
  EXPECT_EQ(read_file(file), expected);
  EXPECT_FALSE(has_temporary(file.parent_path()));

  Preferences loaded = load_preferences(file);
  EXPECT_EQ(loaded["target"], "de");
  EXPECT_EQ(loaded["auto_speak"], true);
  EXPECT_EQ(loaded["fallback"], "en");
  EXPECT_EQ(loaded.size(), 15u);
  EXPECT_FALSE(loaded.contains("not_a_key"));
}

TEST(Preferences, WindowsLineEndsAndNonAsciiText) {
  TempDir dir;
  auto file = dir / "preferences.json";
  Preferences values = DEFAULTS;
  values["api_model"] = "通义千问 😀";
  save_preferences(values, file, "\r\n");
  std::string bytes = read_file(file);
  std::string expected = replace_all(DEFAULT_FILE, "\n", "\r\n");
  expected = replace_all(expected, "\"api_model\": \"\"", "\"api_model\": \"通义千问 😀\"");
  EXPECT_EQ(bytes, expected);
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_EQ(load_preferences(file), values);
  // The native form on this system.
  save_preferences(values, file);
  EXPECT_EQ(read_file(file), _format_preferences(values, NATIVE_NEWLINE));
}

TEST(Preferences, SaveWritesValuesWithoutTypeCheck) {
  // Only loading checks kinds. A number saved for topmost is written as it is, and the "number for
  // boolean" case below shows the loader dropping it again.
  EXPECT_NE(_format_preferences(Preferences{{"topmost", 5}}, "\n").find("\"topmost\": 5,\n"), std::string::npos);
}

TEST(Preferences, LoadTakesOnlyMembersOfTheRightKind) {
  struct Case {
    const char* name;
    std::string content;
    Preferences expected_changes;  // keys that differ from DEFAULTS
  };
  // If the text is not one valid JSON object, nothing is taken from it: with a bad byte in
  // api_model, even the good target "de" is lost and "zh" stays. In a valid object each member is
  // judged alone: {"target": true, "fallback": "fr"} keeps the default target but takes "fr".
  const std::vector<Case> cases = {
      {"array", "[{\"target\": \"de\"}]", {}},
      {"null", "null", {}},
      {"string", "\"de\"", {}},
      {"number", "1", {}},
      {"empty file", "", {}},
      {"broken json", "{\"target\": \"de\"", {}},
      {"trailing garbage", "{\"target\": \"de\"} x", {}},
      {"invalid utf-8", "{\"target\": \"de\", \"api_model\": \"\xff\xfe\"}", {}},
      {"lone surrogate bytes", "{\"api_model\": \"\xed\xa0\x80\"}", {}},
      {"lone surrogate escape", "{\"target\": \"de\", \"api_model\": \"\\ud800\"}", {}},
      {"number for boolean", "{\"topmost\": 1, \"auto_speak\": 1}", {}},
      {"zero for boolean", "{\"topmost\": 0}", {}},
      {"boolean for text", "{\"target\": true, \"fallback\": \"fr\"}", {{"fallback", "fr"}}},
      {"null, list, object",
       "{\"source\": null, \"hotkey\": [\"alt_grave\"], \"voice\": {\"v\": 1}, \"oxford_id\": \"abc\"}",
       {{"oxford_id", "abc"}}},
      {"text for boolean", "{\"copy_fallback\": \"false\", \"topmost\": false}", {{"topmost", false}}},
      {"any layout, any order, unknown names",
       "  {\"voice\":\"en-GB\",\n\t\"extra\": [1,2], \"source\":\"fr\",\"auto_selection\":true}  ",
       {{"voice", "en-GB"}, {"source", "fr"}, {"auto_selection", true}}},
      {"unknown values are kept", "{\"hotkey\": \"nonsense\", \"target\": \"xx\"}",
       {{"hotkey", "nonsense"}, {"target", "xx"}}},
      {"empty text is text", "{\"api_base\": \"\"}", {{"api_base", ""}}},
      {"non-ascii", "{\"api_model\": \"模型\"}", {{"api_model", "模型"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir / "p.json";
    write_file(file, c.content);
    Preferences expected = DEFAULTS;
    // Assigning to a key that is already there leaves its place unchanged, which the comparison of
    // the dumps relies on.
    for (auto it = c.expected_changes.begin(); it != c.expected_changes.end(); ++it) expected[it.key()] = it.value();
    Preferences loaded = load_preferences(file);
    EXPECT_EQ(loaded, expected);
    // Always the fifteen keys in order, whatever the file held.
    EXPECT_EQ(loaded.dump(), expected.dump());
  }
  EXPECT_EQ(load_preferences(dir / "missing.json"), DEFAULTS);
  EXPECT_EQ(load_preferences(dir.path()), DEFAULTS);  // a directory is unreadable as a file
  // Only a file that is there and cannot be read is "unreadable": missing
  // or broken settings are simply replaced.
  bool unreadable = true;
  // The flag starts as true, so a load that merely left it alone would fail the next check: it has
  // to be cleared as well as set.
  load_preferences(dir / "missing.json", &unreadable);
  EXPECT_FALSE(unreadable);
  load_preferences(dir / "p.json", &unreadable);
  EXPECT_FALSE(unreadable);
  load_preferences(dir.path(), &unreadable);
  EXPECT_TRUE(unreadable);
}

TEST(Preferences, DataDirectoryFollowsAppdataOrHome) {
  TempDir dir;
  {
    EnvGuard appdata("APPDATA", (dir / "roaming").string());
    EXPECT_EQ(data_dir(), dir / "roaming" / "zemo");
    EXPECT_EQ(preference_path(), dir / "roaming" / "zemo" / "preferences.json");
    EXPECT_EQ(_legacy_path(), dir / "roaming" / "ZemoNext" / "preferences.json");
    EXPECT_FALSE(stdfs::exists(dir / "roaming"));  // nothing is created
  }
  EnvGuard home("HOME", (dir / "home").string());
  // An empty APPDATA counts like an unset one, and both lead to .config under HOME.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    EnvGuard appdata("APPDATA", value);
    EXPECT_EQ(data_dir(), dir / "home" / ".config" / "zemo");
    EXPECT_EQ(_legacy_path(), dir / "home" / ".config" / "ZemoNext" / "preferences.json");
  }
}

TEST(Preferences, LegacyFileIsReadOnlyWhileTheCurrentOneIsMissing) {
  TempDir dir;
  // Puts the current and the legacy location under this directory, so that load_preferences()
  // without a path looks at both here.
  EnvGuard appdata("APPDATA", dir.path().string());
  auto legacy = dir / "ZemoNext" / "preferences.json";
  stdfs::create_directories(legacy.parent_path());
  const std::string legacy_text = "{\"target\": \"fr\", \"topmost\": false}";
  write_file(legacy, legacy_text);

  Preferences loaded = load_preferences();
  EXPECT_EQ(loaded["target"], "fr");
  EXPECT_EQ(loaded["topmost"], false);
  EXPECT_EQ(load_preferences(dir / "elsewhere.json"), DEFAULTS);  // an explicit path has no fallback

  // The first save writes the current file; the legacy one stays as it was.
  save_preferences(loaded);
  EXPECT_TRUE(stdfs::exists(dir / "zemo" / "preferences.json"));
  EXPECT_EQ(read_file(legacy), legacy_text);
  EXPECT_EQ(load_preferences()["target"], "fr");

  // A current file, even a broken one, hides the legacy file.
  write_file(dir / "zemo" / "preferences.json", "{broken");
  // Falling through to the legacy file would show here as target "fr" instead of "zh".
  EXPECT_EQ(load_preferences(), DEFAULTS);
}

TEST(Preferences, FailedSavesReachTheCallerAndLeaveNothingBehind) {
  TempDir dir;
  // The directory cannot be created: a file stands in its place.
  write_file(dir / "blocker", "x");
  // std::filesystem::filesystem_error derives from std::system_error, so errors from either the
  // filesystem library or plain system calls match.
  EXPECT_THROW(save_preferences(DEFAULTS, dir / "blocker" / "preferences.json"), std::system_error);
  EXPECT_EQ(read_file(dir / "blocker"), "x");

  // The rename fails: the target is a directory that is not empty.
  auto target = dir / "target.json";
  stdfs::create_directories(target / "inside");
  EXPECT_THROW(save_preferences(DEFAULTS, target), std::system_error);
  EXPECT_TRUE(stdfs::is_directory(target / "inside"));
  // Looks beside the target, where a work file left by the failed rename would show.
  EXPECT_FALSE(has_temporary(dir.path()));
}

TEST(Preferences, ReadOnlyDirectoryKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  auto sub = dir / "ro";
  stdfs::create_directories(sub);
  auto file = sub / "preferences.json";
  save_preferences(Preferences{{"target", "de"}}, file);
  std::string before = read_file(file);
  ::chmod(sub.c_str(), 0555);
  // The directory's mode bars new entries and renames but not writing into an existing file, so a
  // save that wrote in place would not throw. EXPECT rather than ASSERT lets the test go on to
  // restore the mode either way.
  EXPECT_THROW(save_preferences(Preferences{{"target", "fr"}}, file), std::system_error);
  ::chmod(sub.c_str(), 0755);
  EXPECT_EQ(read_file(file), before);
  EXPECT_FALSE(has_temporary(sub));
}

}  // namespace
}  // namespace zemo::desktop
