#include "desktop/ocr/screen_reader.h"

#include <chrono>

#include "desktop/core/languages.h"

namespace zemo::desktop {

ScreenReader::ScreenReader(std::vector<std::filesystem::path> candidates,
                           std::function<std::string(std::string_view, std::string_view)> missing,
                           std::filesystem::path program)
    : candidates_(std::move(candidates)), missing_(std::move(missing)), program_(std::move(program)) {}

ScreenReader::~ScreenReader() { close(); }

std::optional<std::filesystem::path> ScreenReader::tessdata() const { return pick_tessdata(candidates_); }

std::vector<std::string> ScreenReader::installed() const {
  auto dir = tessdata();
  return dir ? installed_tesseract_languages(*dir) : std::vector<std::string>{};
}

OcrLanguagePlan ScreenReader::plan_for(std::string_view source, const std::vector<std::string>& installed) const {
  OcrLanguagePlan plan = plan_ocr_languages(source, installed);
  if (plan.unsupported) throw RecognitionError("暂时无法识别" + label(source) + "的文字，可把原文语言改为“自动识别”再试。");
  if (plan.missing) {
    std::string name = *plan.missing;
    std::string text = missing_ ? missing_(name, tesseract_label(name)) : "缺少文字识别数据 " + name + "。";
    throw RecognitionError(text);
  }
  return plan;
}

std::shared_ptr<RecognitionClient> ScreenReader::client_for(const std::filesystem::path& tessdata) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) throw RecognitionError("应用已退出。");
  // Data found in another folder than before (installed meanwhile): a new child reads it.
  if (!client_ || client_->tessdata() != tessdata) {
    if (client_) client_->close();
    client_ = std::make_shared<RecognitionClient>(tessdata, program_);
  }
  return client_;
}

std::string ScreenReader::read(const GrayImage& image, std::string_view source) {
  auto dir = tessdata();
  std::vector<std::string> langs = dir ? installed_tesseract_languages(*dir) : std::vector<std::string>{};
  OcrLanguagePlan plan = plan_for(source, langs);
  if (image.width <= 0 || image.height <= 0) return "";
  auto client = client_for(*dir);
  auto start = std::chrono::steady_clock::now();
  double confidence = 0;
  RecognizeOptions first;
  first.confidence = &confidence;
  OcrLayout layout = client->recognize(image, plan.languages, first);
  // Text the first languages read unsure of may be in another installed
  // script: read again with those too, within what is left of the bound.
  if (!plan.wider.empty() && confidence < WIDER_READING_BELOW) {
    auto left = RECOGNITION_TIMEOUT - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start);
    double wider_confidence = 0;
    RecognizeOptions second;
    second.confidence = &wider_confidence;
    OcrLayout other = client->recognize(image, plan.wider, second, std::max(left, std::chrono::milliseconds(1000)));
    if (wider_confidence > confidence) layout = std::move(other);
  }
  std::string text = join_layout(layout);
  // The recogniser's search for text lines passes over a line of large
  // letters (a zoomed page, a heading): nothing read in a rectangle that can
  // hold one, so read it again, as it is and as one block of text.
  if (text.empty() && image.width >= 2 * LARGE_TEXT_PX && image.height >= LARGE_TEXT_PX) {
    auto left = RECOGNITION_TIMEOUT - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start);
    RecognizeOptions as_is;
    as_is.single_block = true;
    as_is.scale = 1;  // large letters need no enlargement
    text = join_layout(client->recognize(image, plan.languages, as_is, std::max(left, std::chrono::milliseconds(1000))));
  }
  return text;
}

void ScreenReader::prepare(std::string_view source) {
  try {
    auto dir = tessdata();
    if (!dir) return;
    OcrLanguagePlan plan = plan_for(source, installed_tesseract_languages(*dir));
    auto client = client_for(*dir);
    client->prepare(plan.languages);
    if (!plan.wider.empty()) client->prepare(plan.wider);
  } catch (const std::exception&) {
    // The capture itself says what is missing.
  }
}

void ScreenReader::close() {
  std::shared_ptr<RecognitionClient> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    c = client_;
  }
  if (c) c->close();
}

long ScreenReader::child_pid() const {
  std::lock_guard<std::mutex> g(lock_);
  return client_ ? client_->child_pid() : 0;
}

}  // namespace zemo::desktop
