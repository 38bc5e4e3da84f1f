/*
 * Turns a grey picture into lines of text with Tesseract. Recognizer keeps one engine per language
 * list and reuses it, so each recognition has to clear the engine's picture and results when it
 * ends. recognize() makes the picture dark on light, enlarges and frames it, runs the engine under
 * an optional deadline, then walks the words to rebuild blocks and lines. Doubtful lines are
 * dropped before arrange_columns() produces the final layout.
 */
#include "desktop/ocr/recognizer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unicode/uchar.h>

#include "common/platform/utf8_path.h"
#include "common/utf8.h"

namespace zemo::desktop {

namespace {

// Lines the recogniser is this unsure of are what it makes of a photo's
// texture, not text.
constexpr float kMinLineConfidence = 45.0f;
// The most pixels a picture is enlarged to: more costs time, not accuracy.
constexpr double kMaxScaledPixels = 12e6;

// pixDestroy() takes the address of the pointer and clears it; here that is only the local copy.
struct PixFree {
  void operator()(Pix* p) const {
    if (p) pixDestroy(&p);
  }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Dark text on a light ground, as the recogniser was trained on.
bool dark_ground(const GrayImage& image) {
  // The mean grey decides: a mean of 40 counts as a dark ground, 200 does not. The test for an
  // empty picture comes first and keeps the division from running on zero.
  std::uint64_t sum = 0;
  for (auto v : image.pixels) sum += v;
  return !image.pixels.empty() && sum / image.pixels.size() < 110;
}

PixPtr to_pix(const GrayImage& image, bool invert) {
  PixPtr pix(pixCreate(image.width, image.height, 8));
  if (!pix) throw RecognitionError("内存不足，无法识别这么大的区域。");
  l_uint32* data = pixGetData(pix.get());
  int wpl = pixGetWpl(pix.get());
  const std::uint8_t* src = image.pixels.data();
  for (int y = 0; y < image.height; ++y) {
    // Leptonica pads each row to whole 32-bit words, so rows are stepped by `wpl` and not by
    // width: 5 pixels take 2 words. SET_DATA_BYTE handles the byte order inside a word, which a
    // plain memcpy would get wrong on little-endian machines.
    l_uint32* line = data + static_cast<std::size_t>(y) * wpl;
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t v = *src++;
      SET_DATA_BYTE(line, x, invert ? 255 - v : v);
    }
  }
  return pix;
}

// Han characters count as letters, so this turns away only lines made of signs, such as "—|".
bool has_letter_or_digit(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (u_isalnum(static_cast<UChar32>(utf8::next(s, i)))) return true;
  return false;
}

}  // namespace

// The square root turns the ratio of areas into a factor per side, rounded down to a half step and
// kept within 1 to 2. 1920 × 1080 gives 2.41 and so 2; 2560 × 1440 gives 1.80 and so 1.5; 3840 ×
// 2160 gives 1.20 and so 1. Larger pictures are not shrunk.
double recognition_scale(int width, int height) {
  double area = static_cast<double>(width) * height;
  if (area <= 0) return 1;
  double s = std::sqrt(kMaxScaledPixels / area);
  return std::clamp(std::floor(s * 2) / 2, 1.0, 2.0);
}

namespace {

// Tesseract calls this for its data files; false tells it that the file could not be read.
bool read_utf8_file(const char* name, std::vector<char>* data) {
  std::ifstream in(platform::path_from_utf8(name), std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

Recognizer::Recognizer(std::filesystem::path tessdata) : tessdata_(std::move(tessdata)) {}

Recognizer::~Recognizer() {
  for (auto& [_, api] : apis_) api->End();
}

// The key is the exact string, so "chi_sim+eng" and "eng+chi_sim" are two engines. An engine is
// stored only after Init() succeeded, so a failed load is tried afresh on the next call.
tesseract::TessBaseAPI& Recognizer::api(const std::string& languages) {
  auto it = apis_.find(languages);
  if (it != apis_.end()) return *it->second;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The folder as UTF-8, read through our own reader: the recogniser's own
  // opens narrow names in the ANSI code page on Windows, which cannot hold
  // every profile folder's name ("C:\Users\读者 名\…").
  std::string dir = platform::path_to_utf8(tessdata_);
  // A data size of 0 makes Init() take its first argument as a folder and not as the data itself.
  if (languages.empty() || api->Init(dir.c_str(), 0, languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, nullptr,
                                     nullptr, false, &read_utf8_file) != 0)
    throw RecognitionError("无法载入文字识别数据（" + languages + "）。");
  // Spaces between words as the picture has them; CJK text then keeps its
  // characters together.
  api->SetVariable("preserve_interword_spaces", "1");
  return *apis_.emplace(languages, std::move(api)).first->second;
}

void Recognizer::load(const std::string& languages) { api(languages); }

OcrLayout Recognizer::recognize(const GrayImage& image, const std::string& languages, const RecognizeOptions& options) {
  OcrLayout layout;
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return layout;
  tesseract::TessBaseAPI& t = api(languages);
  double scale = options.scale > 0 ? options.scale : recognition_scale(image.width, image.height);

  // Inverting comes before the border, which is white (255) and has to match a light ground.
  PixPtr pix = to_pix(image, dark_ground(image));
  if (scale != 1.0) {
    PixPtr scaled(pixScaleGrayLI(pix.get(), static_cast<float>(scale), static_cast<float>(scale)));
    if (!scaled) throw RecognitionError("内存不足，无法识别这么大的区域。");
    pix = std::move(scaled);
  }
  // Text that touches the edge of the rectangle is read better with a margin.
  int border = static_cast<int>(8 * scale);
  PixPtr framed(pixAddBorder(pix.get(), border, 255));
  if (framed) pix = std::move(framed);

  t.SetPageSegMode(options.single_block ? tesseract::PSM_SINGLE_BLOCK : tesseract::PSM_AUTO);
  t.SetImage(pix.get());
  // Has to follow SetImage(). The resolution grows with the picture, 192 at a scale of 2, so the
  // letters keep their nominal size.
  t.SetSourceResolution(static_cast<int>(std::lround(96 * scale)));
  tesseract::ETEXT_DESC monitor;
  if (options.deadline_ms > 0) monitor.set_deadline_msecs(options.deadline_ms);
  int rc = t.Recognize(&monitor);
  // Tested before `rc`, so that running out of time gets its own message.
  if (options.deadline_ms > 0 && monitor.deadline_exceeded()) {
    t.Clear();
    throw RecognitionError("文字识别超时，已停止。可以框选小一些的区域再试。");
  }
  if (rc != 0) {
    t.Clear();
    throw RecognitionError("文字识别失败，请重试。");
  }
  std::vector<OcrLines> blocks;
  std::unique_ptr<tesseract::ResultIterator> it(t.GetIterator());
  // Lines are kept with their words' confidence, and judged when complete.
  std::vector<float> confidences;
  // Runs over all words, also those of lines dropped later, and is therefore kept apart from
  // `confidences`, which covers the current line only.
  double confidence_sum = 0;
  std::size_t words = 0;
  // Judges the last line of the last block and removes it when it has no words, no letter or
  // digit, or a mean below 45: words at 30 and 50 average 40 and go, 40 and 60 average 50 and
  // stay. Does nothing while the block is still empty, so the second call at the start of a block
  // is harmless.
  auto close_line = [&] {
    if (blocks.empty() || blocks.back().empty()) return;
    OcrLine& line = blocks.back().back();
    float sum = 0;
    for (float c : confidences) sum += c;
    std::string text;
    for (const auto& w : line.words) text += w.text;
    if (confidences.empty() || sum / confidences.size() < kMinLineConfidence || !has_letter_or_digit(text))
      blocks.back().pop_back();
    confidences.clear();
  };
  if (it) {
    do {
      // `continue` in a do-while still evaluates the condition, so Next() moves on to the
      // following word.
      if (it->Empty(tesseract::RIL_WORD)) continue;
      if (it->IsAtBeginningOf(tesseract::RIL_BLOCK) || blocks.empty()) {
        close_line();
        blocks.emplace_back();
      }
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || blocks.back().empty()) {
        close_line();
        OcrLine line;
        int l, t0, r, b;
        // Positions stay in pixels of the enlarged, framed picture; nothing maps them back to the
        // original.
        if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t0, &r, &b)) line.top = t0, line.bottom = b;
        line.paragraph_start = it->IsAtBeginningOf(tesseract::RIL_PARA);
        blocks.back().push_back(std::move(line));
      }
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!text) continue;
      OcrWord word;
      word.text = tidy_line(text.get());
      // The line may already be open at this point; if none of its words remain, close_line()
      // removes it.
      if (word.text.empty()) continue;
      int l, t0, r, b;
      if (it->BoundingBox(tesseract::RIL_WORD, &l, &t0, &r, &b)) word.left = l, word.right = r;
      confidences.push_back(it->Confidence(tesseract::RIL_WORD));
      confidence_sum += confidences.back();
      ++words;
      blocks.back().back().words.push_back(std::move(word));
    } while (it->Next(tesseract::RIL_WORD));
    // No further word follows to close the last line, so it is judged here.
    close_line();
  }
  layout = arrange_columns(blocks);
  if (options.confidence) *options.confidence = words ? confidence_sum / static_cast<double>(words) : 0;
  t.Clear();
  return layout;
}

}  // namespace zemo::desktop
