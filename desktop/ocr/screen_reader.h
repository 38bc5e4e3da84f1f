// What the client asks of recognition: the text of a picture of the screen,
// read in the languages the source choice calls for, with the reader's
// message when the language data is missing. Owns the recognition child.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/ocr_text.h"
#include "desktop/ocr/recognition.h"

namespace zemo::desktop {

// Below this mean confidence (0–100) an automatic reading is read again
// with the other scripts installed (bench/ocr).
inline constexpr double WIDER_READING_BELOW = 80;
// A rectangle that read as nothing and is at least this high (and twice as
// wide) may hold large text, and is read again as one block of text.
inline constexpr int LARGE_TEXT_PX = 40;

class ScreenReader {
 public:
  // `candidates`: where language data may be, in order; `missing`: the
  // message for a missing recogniser language (name, its label); `program`:
  // the child's program (empty: this one).
  ScreenReader(std::vector<std::filesystem::path> candidates,
               std::function<std::string(std::string_view, std::string_view)> missing,
               std::filesystem::path program = {});
  ~ScreenReader();

  // The data folder in use and its languages (looked up afresh, so that data
  // installed while the client runs is seen).
  std::optional<std::filesystem::path> tessdata() const;
  std::vector<std::string> installed() const;

  // The recognised text of `image` for the source choice (`source`: "auto" or
  // a code), joined as reading text; "" when there is none. Throws
  // RecognitionError with the reader's message.
  std::string read(const GrayImage& image, std::string_view source);
  // Starts the child ahead with the languages of `source` loaded. Never fails.
  void prepare(std::string_view source);
  void close();
  // The child's process id (0: none), for tests.
  long child_pid() const;

 private:
  // The languages for `source`, or throws the reader's message.
  OcrLanguagePlan plan_for(std::string_view source, const std::vector<std::string>& installed) const;
  std::shared_ptr<RecognitionClient> client_for(const std::filesystem::path& tessdata);

  std::vector<std::filesystem::path> candidates_;
  std::function<std::string(std::string_view, std::string_view)> missing_;
  std::filesystem::path program_;
  mutable std::mutex lock_;
  std::shared_ptr<RecognitionClient> client_;
  bool closed_ = false;
};

}  // namespace zemo::desktop
