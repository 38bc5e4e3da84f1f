/*
 * Runs a request loop between two file descriptors. The loop in worker takes a line from
 * LineReader, hands it to answer_request_line, which checks, parses and dispatches it, and writes
 * the line that comes back; progress lines are written through a callback while the operation
 * runs. A standard exception raised by a request becomes an answer with an error field, so one bad
 * request does not end the loop. The flag g_terminate ties the parts together: the watch is built
 * on it, the reader and the loop test it, and the dispatched operation gets it as its cancel flag.
 */
#include "offline/worker.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/json_write.h"
#include "common/platform/files.h"
#include "common/platform/termination.h"
#include "common/utf8.h"
#include "offline/dispatch.h"


namespace zemo {

using Json = nlohmann::ordered_json;

namespace {

// A depth of 512 still passes; 513 is refused before the parser sees the text.
constexpr std::size_t kMaxDepth = 512;

std::atomic<bool> g_terminate{false};

bool write_all(int fd, const std::string& s) { return platform::write_all(fd, s.data(), s.size()); }

// Reads lines ending at LF, CR or CR LF. Counts code points as it goes and
// stops storing a line once it is over the limit, so an endless line costs
// no memory.
class LineReader {
 public:
  LineReader(int fd, const platform::TerminationWatch& watch) : fd_(fd), watch_(watch) {}

  struct Line {
    std::string text;  // without its line end
    std::size_t chars = 0;  // including the line end
    bool too_long = false;
  };

  // False at end of input or on termination.
  bool next(Line& line) {
    line = Line{};
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (!fill()) {
          // A last line without a line end still counts.
          return any;
        }
      }
      while (pos_ < len_) {
        unsigned char c = static_cast<unsigned char>(buf_[pos_++]);
        if (skip_lf_) {
          skip_lf_ = false;
          if (c == '\n') continue;
        }
        any = true;
        if (c == '\n' || c == '\r') {
          // CR ends the line at once, without waiting to see whether LF follows. The flag outlives
          // this call and drops that LF later, even when it arrives in another read.
          skip_lf_ = c == '\r';
          ++line.chars;
          // The line end counts too: 131071 characters and LF pass, 131072 and LF do not.
          if (line.chars > MAX_REQUEST_CHARS) line.too_long = true;
          return true;
        }
        // Bytes of the form 10xxxxxx continue a character, so é (C3 A9) counts once.
        if ((c & 0xC0) != 0x80) ++line.chars;
        if (line.chars > MAX_REQUEST_CHARS) {
          // Reading still goes on to the line end, so the next request starts at its own first
          // byte.
          line.too_long = true;
          line.text.clear();
          line.text.shrink_to_fit();
        }
        if (!line.too_long) line.text.push_back(static_cast<char>(c));
      }
    }
  }

 private:
  bool fill() {
    if (g_terminate.load()) return false;
    if (!watch_.wait_readable(fd_)) return false;
    long k = platform::read_some(fd_, buf_, sizeof buf_);
    // A read error ends the input in the same way as its real end.
    if (k <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(k);
    return true;
  }

  int fd_;
  const platform::TerminationWatch& watch_;
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
  bool skip_lf_ = false;
};

}  // namespace

// Bracket kinds are not matched and surplus closing brackets leave the depth at 0, so malformed
// text gets a number too. For {"a":["[["]} the result is 2, as the brackets in the string are
// skipped.
std::size_t json_nesting_depth(const std::string& s) {
  std::size_t depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') max_depth = std::max(max_depth, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return max_depth;
}

std::string answer_request_line(ZemoEngine& engine, const std::string& line, bool too_long,
                                const std::function<void(const std::string&)>& emit,
                                const std::atomic<bool>* cancel) {
  // Stays null in the answer when the request fails before its id is read.
  Json id = nullptr;
  Json answer = Json::object();
  try {
    // Must come first: the reader may already have dropped the text of such a line.
    if (too_long) throw ModelError("请求过大。");
    utf8::require_valid(line);
    if (json_nesting_depth(line) > kMaxDepth) throw std::invalid_argument("请求的 JSON 嵌套过深。");
    Json req = Json::parse(line);
    if (!req.is_object()) throw ModelError("请求须为对象。");
    if (auto it = req.find("id"); it != req.end()) id = *it;
    ProgressCallback progress = [&](const Json& record) {
      Json ev = Json::object();
      ev["id"] = id;
      ev["event"] = "progress";
      ev["progress"] = record;
      if (emit) emit(json::dump_line(ev));
    };
    Json result = dispatch(engine, req, progress, cancel);
    answer["id"] = id;
    answer["result"] = std::move(result);
  } catch (const std::exception& e) {
    answer = Json::object();
    answer["id"] = id;
    answer["error"] = e.what();
  }
  return json::dump_line(answer);
}

int worker(const std::optional<std::filesystem::path>& root, int input_fd, int output_fd) {
  platform::TerminationWatch watch(g_terminate);

  std::unique_ptr<ZemoEngine> engine;
  try {
    engine = std::make_unique<ZemoEngine>(root);
  } catch (const std::exception&) {
    // Answered on the first line, below.
  }

  LineReader reader(input_fd, watch);
  LineReader::Line line;
  bool output_ok = true;
  while (output_ok && !g_terminate.load() && reader.next(line)) {
    std::string answer;
    if (!engine) {
      // The store may have become usable since the last attempt.
      try {
        engine = std::make_unique<ZemoEngine>(root);
      } catch (const std::exception& e) {
        // The line has not been parsed here, so its id is unknown.
        Json err = Json::object();
        err["id"] = nullptr;
        err["error"] = e.what();
        answer = json::dump_line(err);
      }
    }
    if (engine) {
      answer = answer_request_line(
          *engine, line.text, line.too_long,
          [&](const std::string& event) {
            // A failed event write does not stop the running operation; the loop ends once it
            // returns.
            if (!write_all(output_fd, event + "\n")) output_ok = false;
          },
          &g_terminate);
    }
    // A request abandoned by termination gets no answer.
    if (g_terminate.load()) break;
    if (!write_all(output_fd, answer + "\n")) output_ok = false;
  }

  return 0;
}

}  // namespace zemo
