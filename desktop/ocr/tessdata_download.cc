/*
 * Fetches one recogniser language into the data folder by way of a staging folder, and moves it
 * into place as the last step. The name must be in the list built from LANGUAGES before it reaches
 * a path or an address. A file already present ends the call early, with no download, check or
 * seeding. check_tessdata_loads suits the optional check step, which sees the staged file before
 * the data folder gets it.
 */
#include "desktop/ocr/tessdata_download.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/fsutil.h"
#include "common/platform/files.h"
#include "desktop/core/ocr_text.h"
#include "desktop/ocr/recognition.h"
#include "desktop/core/languages.h"
#include "offline/codes.h"

namespace zemo::desktop {

namespace stdfs = std::filesystem;

std::string tessdata_base_url() {
  if (const char* env = std::getenv("ZEMO_TESSDATA_URL"); env && *env) return env;
  return TESSDATA_BASE_URL;
}

std::vector<std::string> downloadable_tesseract_languages() {
  std::vector<std::string> names;
  for (const auto& language : LANGUAGES)
    if (auto n = tesseract_language(language.code)) names.push_back(*n);
  // Two language codes may give the same name, and unique drops only neighbouring repeats, so the
  // sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

stdfs::path data_file(const stdfs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".traineddata");
}

bool is_file(const stdfs::path& p) {
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

stdfs::path download_tessdata(std::string_view name, const TessdataDownload& how) {
  // Only names of our own table: the name becomes part of a path and an address.
  auto known = downloadable_tesseract_languages();
  if (std::find(known.begin(), known.end(), name) == known.end())
    throw ModelError("没有这种文字识别语言：" + std::string(name) + "。");
  stdfs::path target = data_file(how.folder, name);
  if (is_file(target)) return target;

  stdfs::create_directories(how.folder);
  // Staging folders of a download that was killed outright go now.
  fs::remove_abandoned(how.folder, {TESSDATA_STAGING_PREFIX});
  // Staging inside the target folder keeps both on one file system, which a rename needs.
  fs::WorkingDir staging(how.folder, TESSDATA_STAGING_PREFIX);
  stdfs::path staged = data_file(staging.path(), name);
  DownloadOptions options;
  options.cancel = how.cancel;
  options.progress = how.progress;
  download(tessdata_base_url() + std::string(name) + ".traineddata", staged, options);
  if (how.check) how.check(staging.path(), std::string(name));
  if (how.cancel && how.cancel->load()) throw ModelError("下载已取消。");

  // The shipped languages first, each in one rename: the folder is never
  // without a language it was read with before.
  for (const auto& seed : how.seed_from) {
    if (seed.empty() || seed == how.folder) continue;
    for (const auto& other : installed_tesseract_languages(seed)) {
      // Files already there win, so with several seeds the earliest one holding a language
      // supplies it.
      if (is_file(data_file(how.folder, other))) continue;
      stdfs::path copy = data_file(staging.path(), other);
      stdfs::copy_file(data_file(seed, other), copy, stdfs::copy_options::overwrite_existing);
      platform::replace_file(copy, data_file(how.folder, other));
    }
  }
  // If a seed copy throws, the target is still absent, so a retry runs the seeding again instead
  // of returning early.
  platform::replace_file(staged, target);
  return target;
}

void check_tessdata_loads(const stdfs::path& dir, const std::string& name, const stdfs::path& program) {
  RecognitionClient client(dir, program);
  GrayImage blank;
  blank.width = 64;
  blank.height = 32;
  // 64 × 32 gives 2048 white pixels.
  blank.pixels.assign(static_cast<std::size_t>(blank.width) * blank.height, 255);
  try {
    // The text read is ignored; only an exception counts as failure.
    client.recognize(blank, name);
  } catch (const std::exception&) {
    throw RecognitionError("下载的" + tesseract_label(name) + "文字识别数据无法使用，已丢弃，请稍后重试。");
  }
}

}  // namespace zemo::desktop
