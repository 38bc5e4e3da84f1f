// The JSON-lines worker: one request object per input line, one answer line
// per request (progress events first), over standard input and output.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zemo {

inline constexpr std::size_t MAX_REQUEST_CHARS = 131072;

// Serves requests from `input_fd` until it ends, writing to `output_fd`.
// On the main thread it installs a SIGTERM handler: termination cancels the
// operation in progress (its temporaries are removed) and the worker
// returns without answering it. Returns the process exit status (0).
int worker(const std::optional<std::filesystem::path>& root = std::nullopt, int input_fd = 0, int output_fd = 1);

class ZemoEngine;

// The answer line (without its line end) for one request line (without its
// line end); progress event lines go to `emit` before it.
std::string answer_request_line(ZemoEngine& engine, const std::string& line, bool too_long,
                                const std::function<void(const std::string&)>& emit,
                                const std::atomic<bool>* cancel = nullptr);

// Nesting depth of the JSON text (brackets outside strings); used to refuse
// requests whose nesting would exhaust the stack of any recursive reader.
std::size_t json_nesting_depth(const std::string& text);

}  // namespace zemo
