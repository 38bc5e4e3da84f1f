// The recogniser's language data on Windows, under Wine: the cross-built
// recogniser loading data from a folder whose name has Chinese characters
// and a space (a reader's profile), and downloads refused with nothing
// written. The download itself, over HTTPS, is tested on Linux (tests/ocr),
// where the test server runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/core/ocr_text.h"
#include "desktop/ocr/recognition.h"
#include "desktop/ocr/recognizer.h"
#include "desktop/ocr/screen_reader.h"
#include "desktop/ocr/tessdata_download.h"
#include "desktop/platform/screen_capture.h"
#include "offline/codes.h"
#include "support.h"

namespace zemo::desktop {
namespace {

namespace stdfs = std::filesystem;

// The data the product ships beside zemo.exe (scripts/build-windows installs it).
stdfs::path shipped_data() { return wintest::self().parent_path().parent_path() / "dist" / "zemo-windows-x64" / "tessdata"; }

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> n;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n.push_back(wintest::narrow(it->path().filename().native()));
  std::sort(n.begin(), n.end());
  return n;
}

TEST(Tessdata, TheRecogniserReadsDataFromAProfileFolderWithChineseAndSpaces) {
  if (!stdfs::is_regular_file(shipped_data() / "eng.traineddata"))
    GTEST_SKIP() << "no shipped data at " << shipped_data().string() << " (scripts/build-windows installs it)";
  wintest::TempDir tmp;
  stdfs::path dir = tmp.path() / L"读者 名" / "tessdata";
  stdfs::create_directories(dir);
  stdfs::copy_file(shipped_data() / "eng.traineddata", dir / "eng.traineddata");
  EXPECT_NO_THROW(check_tessdata_loads(dir, "eng", wintest::self()));

  // Data that is not the recogniser's is refused with the reader's message.
  std::ofstream(dir / "fra.traineddata", std::ios::binary) << "not recogniser data";
  try {
    check_tessdata_loads(dir, "fra", wintest::self());
    ADD_FAILURE() << "no error";
  } catch (const RecognitionError& e) {
    EXPECT_STREQ(e.what(), "下载的法语文字识别数据无法使用，已丢弃，请稍后重试。");
  }
}

TEST(Tessdata, RefusedDownloadsWriteNothing) {
  wintest::TempDir tmp;
  stdfs::path folder = tmp.path() / L"读者 名" / "tessdata";
  TessdataDownload how;
  how.folder = folder;
  for (const char* name : {"..\\fra", "C:fra", "fra/../x", "osd"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(download_tessdata(name, how), ModelError);
  }
  EXPECT_FALSE(stdfs::exists(folder));
  // Only https: refused before any connection, and no staging folder stays.
  _wputenv(L"ZEMO_TESSDATA_URL=http://127.0.0.1:9/");
  try {
    download_tessdata("fra", how);
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "模型下载仅支持 HTTPS。");
  }
  _wputenv(L"ZEMO_TESSDATA_URL=");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace zemo::desktop

int main(int argc, char** argv) {
  if (int status = zemo::desktop::run_recognition_child_if_requested(argc, argv); status >= 0) return status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
