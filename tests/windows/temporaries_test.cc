// The ".preferences-" temporaries on Windows: the file appears whole in one
// rename with CR LF line ends, and no temporary survives a failure.
#include <gtest/gtest.h>

#include <fstream>

#include "common/fsutil.h"
#include "desktop/core/preferences.h"
#include "support.h"

namespace zemo::wintest {

namespace stdfs = std::filesystem;

TEST(Temporaries, PreferencesAreWrittenWholeWithWindowsLineEnds) {
  TempDir dir;
  // The "zemo" folder does not exist yet, so saving has to create it.
  stdfs::path file = dir.path() / "zemo" / "preferences.json";
  desktop::Preferences values = desktop::DEFAULTS;
  values["target"] = "fr";
  // A value outside ASCII, to show that it survives the way to the file and back.
  values["api_model"] = "模型";
  desktop::save_preferences(values, file);
  std::string text = fs::read_file(file);
  EXPECT_EQ(text, desktop::_format_preferences(values, "\r\n"));
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  // Visits each line feed in turn and requires a carriage return just before it, which the search
  // for one CR LF above would not prove.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
    EXPECT_EQ(text[i - 1], '\r') << "a bare line feed at " << i;
  EXPECT_EQ(desktop::load_preferences(file)["api_model"], "模型");
  EXPECT_TRUE(names_starting(file.parent_path(), L".preferences-").empty());

  // Saved again over the first: replaced, still no temporary.
  values["target"] = "de";
  // Unlike the first save, this one finds a file already at the destination.
  desktop::save_preferences(values, file);
  EXPECT_EQ(desktop::load_preferences(file)["target"], "de");
  EXPECT_TRUE(names_starting(file.parent_path(), L".preferences-").empty());
}

TEST(Temporaries, AFailedSaveLeavesWhatWasInTheWayAndNoTemporary) {
  TempDir dir;
  desktop::Preferences values = desktop::DEFAULTS;
  values["target"] = "ja";
  stdfs::path folder = dir.path() / "taken";
  // A folder with something in it cannot be replaced by renaming a file over it, so the save fails
  // at its destination.
  stdfs::create_directories(folder / "inside");
  EXPECT_THROW(desktop::save_preferences(values, folder), std::system_error);
  EXPECT_TRUE(stdfs::is_directory(folder / "inside"));
  // The temporary would lie beside the target, hence the search in the parent and not in the
  // folder itself.
  EXPECT_TRUE(names_starting(dir.path(), L".preferences-").empty());
}

TEST(Temporaries, AReadOnlyFileIsNotReplaced) {
  TempDir dir;
  // Refused on every Windows, also where the system call itself would move
  // a file over a read-only one (Wine).
  stdfs::path file = dir.path() / "preferences.json";
  desktop::save_preferences(desktop::DEFAULTS, file);
  std::string before = fs::read_file(file);
  // Asserted, because without the attribute the save below would rightly succeed. It is cleared
  // again at the end, before TempDir removes the directory.
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  desktop::Preferences values = desktop::DEFAULTS;
  values["target"] = "ja";
  EXPECT_THROW(desktop::save_preferences(values, file), std::system_error);
  // Besides the exception, the old content must be unchanged byte for byte.
  EXPECT_EQ(fs::read_file(file), before);
  EXPECT_TRUE(names_starting(dir.path(), L".preferences-").empty());
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Temporaries, TheDataDirectoryFollowsAppData) {
  TempDir dir;
  // Copied into a string, since the pointer from _wgetenv may not outlive the change of the
  // variable. If it was unset, the empty string put back at the end removes it again.
  std::wstring old = _wgetenv(L"APPDATA") ? _wgetenv(L"APPDATA") : L"";
  ASSERT_EQ(_wputenv_s(L"APPDATA", dir.path().c_str()), 0);
  EXPECT_EQ(desktop::data_dir(), dir.path() / "zemo");
  EXPECT_EQ(desktop::preference_path(), dir.path() / "zemo" / "preferences.json");
  _wputenv_s(L"APPDATA", old.c_str());
}

}  // namespace zemo::wintest
