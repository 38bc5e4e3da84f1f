// Further recogniser languages fetched on the reader's request (Windows,
// where no system package provides them): one NAME.traineddata file over
// the engine's verified HTTPS download, checked by loading it in the
// recognition child, then placed in one atomic rename. A failure or a
// cancel leaves the data folder as it was.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "offline/catalog.h"

namespace zemo::desktop {

// Where the files come from: NAME.traineddata under this address (the
// "fast" models, the same data Debian's tesseract-ocr-* packages carry).
inline constexpr const char* TESSDATA_BASE_URL = "https://raw.githubusercontent.com/tesseract-ocr/tessdata_fast/4.1.0/";
// TESSDATA_BASE_URL, unless ZEMO_TESSDATA_URL is set and not empty.
std::string tessdata_base_url();

// The recogniser languages the program can use and so offers for download
// (sorted, each once).
std::vector<std::string> downloadable_tesseract_languages();

// The prefix of the working folders a download stages its file in.
inline constexpr std::string_view TESSDATA_STAGING_PREFIX = ".download-tessdata-";

struct TessdataDownload {
  // The folder the recogniser reads (created when missing).
  std::filesystem::path folder;
  // Folders whose languages are copied into `folder` first when it lacks
  // them (the data shipped beside the program), so that the one folder the
  // recogniser reads holds every language.
  std::vector<std::filesystem::path> seed_from;
  const std::atomic<bool>* cancel = nullptr;
  ByteProgress progress;
  // Throws with the reader's message when `dir` holds no usable data for
  // `name`; empty: no check.
  std::function<void(const std::filesystem::path& dir, const std::string& name)> check;
};

// Downloads, checks and places `name` ("fra"); returns the placed file.
// Data already there is left alone and returned. Throws ModelError /
// HttpsError / RecognitionError with the reader's message, or a file
// system error.
std::filesystem::path download_tessdata(std::string_view name, const TessdataDownload& how);

// The production check: the recognition child (`program`, empty: this
// program) loads the language from `dir` and reads a blank picture.
void check_tessdata_loads(const std::filesystem::path& dir, const std::string& name,
                          const std::filesystem::path& program = {});

}  // namespace zemo::desktop
