// Recognition in a child process of our own program: a crash or a hang of
// the recogniser never takes the client down, every wait is bounded, and
// the child is started ahead with its language data loaded, so that a
// capture meets a warm recogniser.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/core/ocr_text.h"
#include "desktop/ocr/recognizer.h"

namespace zemo::desktop {

// The argument that makes the program a recognition child.
inline constexpr const char* kRecognitionChildArgument = "--zemo-recognition-child";

// The bound of one recognition (a whole 4K screen of text fits in it).
inline constexpr std::chrono::milliseconds RECOGNITION_TIMEOUT{20000};

// Runs the recognition child when argv asks for one and gives its exit
// status; -1 otherwise, touching nothing.
int run_recognition_child_if_requested(int argc, char** argv);

class RecognitionClient {
 public:
  // `program`: the program started as the child (empty: this program).
  RecognitionClient(std::filesystem::path tessdata, std::filesystem::path program = {});
  ~RecognitionClient();  // close
  RecognitionClient(const RecognitionClient&) = delete;
  RecognitionClient& operator=(const RecognitionClient&) = delete;

  // Starts the child now, if none runs, and has it load `languages`; does
  // not wait for either. The last few lists prepared are loaded again by a
  // child started after a failure. Never fails.
  void prepare(const std::string& languages);
  // The layout of `image`; throws RecognitionError with the reader's
  // message (time-out, the child gone, data that cannot be loaded). A
  // failed child is ended and a fresh one started ahead for the next call.
  OcrLayout recognize(const GrayImage& image, const std::string& languages, const RecognizeOptions& options = {},
                      std::chrono::milliseconds timeout = RECOGNITION_TIMEOUT);
  // Ends the child; later calls fail at once. Never waits for a request.
  void close();
  long child_pid() const;
  const std::filesystem::path& tessdata() const { return tessdata_; }

  struct Child;

 private:
  std::shared_ptr<Child> start_child_locked();
  void stop_child();
  std::filesystem::path tessdata_;
  std::filesystem::path program_;
  std::mutex request_lock_;
  std::atomic<std::shared_ptr<Child>> child_;
  std::atomic<bool> closed_{false};
  std::vector<std::string> warm_languages_;
};

}  // namespace zemo::desktop
