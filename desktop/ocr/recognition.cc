/*
 * Runs text recognition in a child process and holds both ends of the conversation. Requests and
 * replies are single lines of JSON; a "recognize" request is followed by width × height raw grey
 * bytes. serve() is the child's loop around one Recognizer, while RecognitionClient starts the
 * child, sends requests and matches replies by id. request_lock_ keeps requests one at a time, but
 * close() works without it through the atomics child_ and closed_, so it can interrupt a running
 * recognition.
 */
#include "desktop/ocr/recognition.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The OpenMP runtime's own entry (Tesseract's runtime; its header belongs to
// the compiler, which need not be the one Tesseract was built with).
extern "C" void omp_set_max_active_levels(int max_levels);

#include "common/platform/child.h"
#include "common/platform/self.h"

namespace zemo::desktop {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kChildGone = "文字识别进程意外退出，请重试。";
constexpr const char* kTimedOut = "文字识别超时，已停止。可以框选小一些的区域再试。";
constexpr const char* kClosed = "应用已退出。";
// The biggest picture a request may carry (a 8K screen in grey).
constexpr std::size_t kMaxPixels = 7680u * 4320u;

std::string utf8_path(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// One message per line: JSON escapes line breaks inside strings, so the added '\n' is the only one
// and marks the end. Invalid UTF-8 is replaced, where the default handler would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Nested arrays of blocks, paragraphs and lines: [[["a","b"],["c"]]] is one block with a paragraph
// of two lines and one of a single line. layout_of() is the inverse, so the two must change
// together.
Json layout_json(const OcrLayout& layout) {
  Json blocks = Json::array();
  for (const auto& b : layout) {
    Json paragraphs = Json::array();
    for (const auto& p : b.paragraphs) paragraphs.push_back(p);
    blocks.push_back(std::move(paragraphs));
  }
  return blocks;
}

OcrLayout layout_of(const Json& blocks) {
  OcrLayout layout;
  if (!blocks.is_array()) throw RecognitionError("文字识别进程的回复无效。");
  for (const auto& b : blocks) {
    OcrBlock block;
    for (const auto& p : b) {
      std::vector<std::string> lines;
      for (const auto& l : p)
        if (l.is_string()) lines.push_back(l.get<std::string>());
      block.paragraphs.push_back(std::move(lines));
    }
    layout.push_back(std::move(block));
  }
  return layout;
}

// The child's reading end: lines and counted byte runs from one stream.
class Reader {
 public:
  explicit Reader(platform::ChildChannel& c) : c_(c) {}
  // Bytes after the line break stay in buffer_, since one read may already hold the start of the
  // picture that follows the request.
  bool line(std::string& out) {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Takes what line() left over before reading more. False means the stream ended first, with
  // `out` only partly filled. The memory for `n` bytes is reserved up front, so the caller bounds
  // `n` beforehand.
  bool bytes(std::size_t n, std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      if (buffer_.empty() && !fill()) return false;
      std::size_t take = std::min(n - out.size(), buffer_.size());
      out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<long>(take));
      buffer_.erase(0, take);
    }
    return true;
  }

 private:
  // End of stream and a read error look the same to the callers: both give false.
  bool fill() {
    char buf[65536];
    long n = c_.read_some(buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  platform::ChildChannel& c_;
  std::string buffer_;
};

int serve(platform::ChildChannel& channel, const std::filesystem::path& tessdata) {
  // The recogniser's own threads spin while they wait for each other: on a
  // busy machine (a build, a video) a picture then took seconds instead of
  // a fraction of one. One thread reads a screenful fast enough and leaves
  // the other cores to the reader's programs (bench/ocr).
  omp_set_max_active_levels(0);
  // Lives as long as the loop, so language data loaded for one request serves the later ones.
  Recognizer recognizer(tessdata);
  Reader reader(channel);
  std::string line;
  std::vector<std::uint8_t> pixels;
  while (reader.line(line)) {
    // Parsing without exceptions gives a discarded value for bad input, which is not an object.
    // The child then ends, as the place of the next request in the stream is no longer known.
    Json req = Json::parse(line, nullptr, false);
    if (!req.is_object()) return 2;
    Json reply = Json::object();
    reply["id"] = req.value("id", 0);
    std::string op = req.value("op", "");
    std::string languages = req.value("languages", "");
    try {
      if (op == "load") {
        recognizer.load(languages);
        reply["ok"] = true;
      } else if (op == "recognize") {
        long long w = req.value("width", 0LL), h = req.value("height", 0LL);
        // An error reply would not do here: the announced pixels would still be in the stream and
        // be read as request lines. The limit is 7680 × 4320 = 33,177,600 pixels.
        if (w < 0 || h < 0 || static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) > kMaxPixels)
          return 2;
        GrayImage image;
        image.width = static_cast<int>(w);
        image.height = static_cast<int>(h);
        // The pixels are taken off the stream before recognition starts, so a recognition that
        // throws leaves the reader at the next request.
        if (!reader.bytes(static_cast<std::size_t>(w * h), image.pixels)) return 0;
        RecognizeOptions o;
        o.scale = req.value("scale", 0.0);
        o.deadline_ms = req.value("deadline_ms", 0);
        o.single_block = req.value("single_block", false);
        // The caller's pointer means nothing in this process; the value travels in the reply and
        // the client stores it.
        double confidence = 0;
        o.confidence = &confidence;
        reply["blocks"] = layout_json(recognizer.recognize(image, languages, o));
        reply["confidence"] = confidence;
      } else {
        return 2;
      }
    } catch (const std::exception& e) {
      reply.erase("ok");
      reply["error"] = e.what();
    }
    // A failed write means nobody is left to answer, so the loop ends normally.
    if (!channel.write_all(dump(reply))) break;
  }
  return 0;
}

}  // namespace

// Expects the marker, the channel, the parent's process id and the tessdata folder as arguments 1
// to 4. Exit status 2 stands for unusable arguments or a broken request, 1 for an exception that
// left serve(), 0 for a normal end.
int run_recognition_child_if_requested(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kRecognitionChildArgument) != 0) return -1;
  if (argc < 5) return 2;
  platform::exit_with_parent(std::strtol(argv[3], nullptr, 10));
  std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  auto channel = platform::open_child_channel(args[2]);
  if (!channel) return 2;
  try {
    return serve(*channel, std::filesystem::path(std::u8string(args[4].begin(), args[4].end())));
  } catch (const std::exception&) {
    return 1;
  }
}

// State of one child process. A new process gets a new Child, so leftover bytes and ids of an
// ended one cannot mix with its replies. Shared ownership lets recognize() go on using its Child
// after close() has taken it out of child_.
struct RecognitionClient::Child {
  std::shared_ptr<platform::PipedChild> process;
  // Bytes received but not yet consumed; answers to "load" may wait here until the next
  // recognition reads past them.
  std::string buffer;
  long next_id = 0;
};

RecognitionClient::RecognitionClient(std::filesystem::path tessdata, std::filesystem::path program)
    : tessdata_(std::move(tessdata)),
      program_(program.empty() ? platform::executable_path() : std::move(program)) {}

// close() does not wait for a running request, so no other call may still be in progress when the
// client is destroyed.
RecognitionClient::~RecognitionClient() { close(); }

// 0 without a child. The process is not checked for being alive, so the id may belong to one that
// has just ended.
long RecognitionClient::child_pid() const {
  auto c = child_.load();
  return c ? c->process->id() : 0;
}

// The exchange lets only one of several callers end a given child. wake() comes first, to release
// a recognize() waiting for a reply.
void RecognitionClient::stop_child() {
  std::shared_ptr<Child> c = child_.exchange(nullptr);
  if (!c) return;
  c->process->wake();
  c->process->terminate_and_wait(500);
}

// closed_ must be set before the child is taken. start_child_locked() does the reverse, publishing
// the child and then testing closed_, so whichever runs second sees the other and no child
// outlives the close.
void RecognitionClient::close() {
  closed_.store(true);
  stop_child();
}

// The caller holds request_lock_. Gives the running child or replaces a dead one, and throws
// RecognitionError when the start fails or the client is closed.
std::shared_ptr<RecognitionClient::Child> RecognitionClient::start_child_locked() {
  std::shared_ptr<Child> c = child_.load();
  if (c && c->process->alive()) return c;
  stop_child();
  c = std::make_shared<Child>();
  try {
    c->process = platform::PipedChild::start(program_, {kRecognitionChildArgument},
                                             {std::to_string(platform::current_process_id()), utf8_path(tessdata_)});
  } catch (const std::exception&) {
    throw RecognitionError("无法启动文字识别进程。");
  }
  child_.store(c);
  // close() may have run meanwhile.
  if (closed_.load()) {
    stop_child();
    throw RecognitionError(kClosed);
  }
  // The answers are not awaited here. With two warm lists the loads take ids 1 and 2, the next
  // recognition gets 3 and skips the first two replies.
  for (const auto& languages : warm_languages_) {
    Json req = {{"op", "load"}, {"id", ++c->next_id}, {"languages", languages}};
    c->process->send(dump(req));
  }
  return c;
}

void RecognitionClient::prepare(const std::string& languages) {
  // A recognition under way has its child; the next one is prepared after it.
  std::unique_lock<std::mutex> guard(request_lock_, std::try_to_lock);
  if (!guard.owns_lock() || closed_.load()) return;
  bool changed = std::find(warm_languages_.begin(), warm_languages_.end(), languages) == warm_languages_.end();
  if (changed) {
    warm_languages_.push_back(languages);
    // A few lists stay warm; each holds its languages' data in memory.
    if (warm_languages_.size() > 3) warm_languages_.erase(warm_languages_.begin());
  }
  try {
    std::shared_ptr<Child> c = child_.load();
    if (c && c->process->alive()) {
      // A list already known was sent when this child started or when it was first prepared, so
      // only a new one is sent.
      if (changed) c->process->send(dump({{"op", "load"}, {"id", ++c->next_id}, {"languages", languages}}));
      return;
    }
    start_child_locked();
  } catch (const std::exception&) {
    // The next recognition says why.
  }
}

// Holds request_lock_ for the whole exchange, which is what protects the child's buffer and
// next_id. An error the child reports itself leaves it running; a time-out, a lost child or an
// unreadable reply goes through fail(), which replaces it.
OcrLayout RecognitionClient::recognize(const GrayImage& image, const std::string& languages,
                                       const RecognizeOptions& options, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> guard(request_lock_);
  if (closed_.load()) throw RecognitionError(kClosed);
  if (image.width <= 0 || image.height <= 0) return {};
  // The child reads exactly width × height bytes, so a buffer of another size would put the stream
  // out of step.
  if (static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) > kMaxPixels ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    throw RecognitionError("选区太大，无法识别。");
  // Set before the child is started, so a cold start and its language loading count against the
  // timeout.
  const auto deadline = Clock::now() + timeout;
  std::shared_ptr<Child> c = start_child_locked();

  // The child gives up a little before we do, so that a slow picture ends in
  // its own words and the child stays warm.
  Json req = Json::object();
  long id = ++c->next_id;
  req["op"] = "recognize";
  req["id"] = id;
  req["languages"] = languages;
  req["width"] = image.width;
  req["height"] = image.height;
  req["scale"] = options.scale;
  req["single_block"] = options.single_block;
  auto own = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // One second less than our own limit, or half of it when that is more: 20000 ms gives 19000,
  // 1500 ms gives 750. A deadline set by the caller is passed on as it is.
  req["deadline_ms"] = options.deadline_ms > 0 ? options.deadline_ms : std::max<long long>(own - 1000, own / 2);

  // A child that stops reading would hold a plain write for ever; the write
  // runs beside the bounded wait, and ending the child ends it.
  std::atomic<bool> sent_ok{false};
  // Uses `c` and `image` by reference, so the thread has to be joined before this function is
  // left.
  std::thread sender([&c, &sent_ok, head = dump(req), &image] {
    sent_ok = c->process->send(head) &&
              c->process->send(std::string_view(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size()));
  });
  // The child is ended before the join, because a blocked write returns only then. If close() has
  // already taken the child out of child_, it is ended through our own reference. The return type
  // only serves `return fail(...)`; the lambda always throws.
  auto fail = [&](const char* message) -> OcrLayout {
    if (child_.load() == c) stop_child();
    else c->process->terminate_and_wait(500);
    sender.join();
    // The next capture meets a warm child again.
    try {
      if (!closed_.load()) start_child_locked();
    } catch (const std::exception&) {
    }
    throw RecognitionError(message);
  };

  char buf[65536];
  for (;;) {
    // Complete lines already received are used up before waiting, as one read can bring several
    // replies.
    auto nl = c->buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = c->buffer.substr(0, nl);
      c->buffer.erase(0, nl + 1);
      Json reply = Json::parse(line, nullptr, false);
      if (!reply.is_object()) return fail(kChildGone);
      if (reply.value("id", 0L) != id) continue;  // a load answered
      // The child answers after reading the whole picture, so the sender has nothing left to wait
      // for.
      sender.join();
      if (reply.contains("error")) throw RecognitionError(reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                                   : std::string("文字识别失败，请重试。"));
      if (options.confidence) *options.confidence = reply.value("confidence", 0.0);
      // A reply without "blocks" yields null here, which layout_of() refuses with a
      // RecognitionError.
      return layout_of(reply["blocks"]);
    }
    // The deadline is a fixed point in time, so skipped replies and partial reads do not extend
    // it.
    switch (c->process->wait_readable(deadline)) {
      case platform::PipedChild::Wait::TimedOut:
        return fail(kTimedOut);
      case platform::PipedChild::Wait::Woken:
        return fail(closed_.load() ? kClosed : kChildGone);
      case platform::PipedChild::Wait::Readable:
        break;
    }
    long n = c->process->read_some(buf, sizeof buf);
    if (n <= 0) return fail(closed_.load() ? kClosed : kChildGone);
    c->buffer.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace zemo::desktop
