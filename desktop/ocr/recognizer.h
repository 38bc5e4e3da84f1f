// Text recognition of one picture with Tesseract, in the process that owns
// it (the recognition child). Language data is loaded once per language
// list and kept for the next picture.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/core/ocr_text.h"

namespace tesseract {
class TessBaseAPI;
}

namespace zemo::desktop {

// A refusal or failure of recognition, as one Chinese sentence.
class RecognitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecognizeOptions {
  // The picture is enlarged by this factor before recognition; 0 picks it
  // from the picture's size (screen text is small for the recogniser).
  double scale = 0;
  // Recognition gives up after this long (0: no limit).
  int deadline_ms = 0;
  // The picture read as one block of text, without the recogniser's own
  // search for text lines (which passes over lines of large letters).
  bool single_block = false;
  // When given, set to the recogniser's mean confidence (0–100) over every
  // word it found, 0 when it found none.
  double* confidence = nullptr;
};

// The factor a picture of `width` × `height` screen pixels is enlarged by.
double recognition_scale(int width, int height);

class Recognizer {
 public:
  explicit Recognizer(std::filesystem::path tessdata);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Loads `languages` ("chi_sim+eng") unless already loaded; throws
  // RecognitionError when the data cannot be loaded.
  void load(const std::string& languages);
  // The text of `image` by blocks, paragraphs and lines.
  OcrLayout recognize(const GrayImage& image, const std::string& languages, const RecognizeOptions& options = {});

 private:
  tesseract::TessBaseAPI& api(const std::string& languages);
  std::filesystem::path tessdata_;
  std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> apis_;
};

}  // namespace zemo::desktop
