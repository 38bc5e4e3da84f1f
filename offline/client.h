// The isolated inference client: one child process, started lazily, that
// owns an engine on the same store and answers translation requests over a
// duplex pipe. Every wait is bounded, a stuck model is abandoned by stopping
// the child, and close() never waits for a request in flight.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zemo {

// No reply within the time-out; the child has been stopped.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("翻译超时，请缩短选区后重试。") {}
};

// The pipe ended before a reply arrived (the child died).
class EOFError : public std::runtime_error {
 public:
  EOFError() : std::runtime_error("推理进程意外结束。") {}
};

// The argument that makes a program run the serving loop instead of its
// own start-up: `<program> --zemo-inference-child <fd> <parent-pid> <root>`.
inline constexpr const char* kChildModeArgument = "--zemo-inference-child";

class InferenceClient {
 public:
  // `child_program` is the executable started as the child; empty means the
  // running program itself, which must recognise the child mode in main.
  explicit InferenceClient(std::string root, std::filesystem::path child_program = {});
  ~InferenceClient();
  InferenceClient(const InferenceClient&) = delete;
  InferenceClient& operator=(const InferenceClient&) = delete;

  // The "translate" result object (`translation`, `source`, `target`).
  nlohmann::ordered_json translate(std::string_view text, std::string_view source, std::string_view target,
                                   std::string_view fallback = "en", double timeout = 90.0);
  // Ends the client for good; safe to call from any thread at any time.
  void close();

  const std::string& root() const { return root_; }
  // Process id of the running child, or 0 (for tests and diagnostics).
  long child_pid() const;

  struct Child;

 private:
  void stop_child();

  std::string root_;
  std::filesystem::path program_;
  std::mutex request_lock_;
  std::atomic<bool> closed_{false};
  std::atomic<std::shared_ptr<Child>> child_;
};

// Child side. If argv asks for the child mode, runs the serving loop and
// returns its exit status; otherwise returns -1 without touching anything.
int run_inference_child_if_requested(int argc, char** argv);
// The same with another request handler in place of dispatch (test programs).
class ZemoEngine;
using ServeHandler = nlohmann::ordered_json (*)(ZemoEngine&, const nlohmann::ordered_json&);
int run_inference_child_with_handler(int argc, char** argv, ServeHandler handler);

// The serving loop over an already open pipe end.
int _serve(int fd, const std::string& root, ServeHandler handler = nullptr);

}  // namespace zemo
