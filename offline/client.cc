/*
 * Sends translation requests to a child process as lines of JSON and reads one line back for each.
 * translate() holds request_lock_ from start to finish, so requests run one at a time, and it
 * starts a child when none is alive. stop_child() and close() do not take that lock: they swap the
 * atomic child_ pointer to null and wake whoever is waiting on the pipe, which lets them act in
 * the middle of a request.
 */
#include "offline/client.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json_write.h"
#include "common/platform/child.h"
#include "common/platform/self.h"

namespace zemo {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// One child process and the parent's end of its pipe. Owned through
// shared_ptr: a request in flight keeps its own reference, so stopping the
// child from another thread never closes a handle that is being waited on;
// the handles close when the last reference goes.
struct InferenceClient::Child {
  std::shared_ptr<platform::PipedChild> process;
  // Bytes read but not yet consumed. Kept per child, so leftovers of a stopped child never mix
  // with the replies of its successor.
  std::string buffer;

  static std::shared_ptr<Child> start(const std::filesystem::path& program, const std::string& root) {
    auto c = std::make_shared<Child>();
    try {
      c->process = platform::PipedChild::start(program, {kChildModeArgument},
                                               {std::to_string(platform::current_process_id()), root});
    } catch (const platform::ChildLaunchError& e) {
      throw std::system_error(e.code(), "无法启动推理进程：" + program.string());
    }
    return c;
  }
};

InferenceClient::InferenceClient(std::string root, std::filesystem::path child_program)
    : root_(std::move(root)), program_(child_program.empty() ? platform::self_image() : std::move(child_program)) {}

InferenceClient::~InferenceClient() { close(); }

long InferenceClient::child_pid() const {
  auto c = child_.load();
  return c ? c->process->id() : 0;
}

void InferenceClient::stop_child() {
  // The exchange hands the child to one caller only; a concurrent stop gets null and returns.
  std::shared_ptr<Child> c = child_.exchange(nullptr);
  if (!c) return;
  // Waking comes before termination, so that a translate() blocked in wait_readable() can leave
  // with Woken.
  c->process->wake();
  c->process->terminate_and_wait(2000);
}

void InferenceClient::close() {
  // Set before the stop: a translate() that stores a new child after stop_child() has run finds
  // the flag at its second check and stops that child itself.
  closed_.store(true);
  stop_child();
}

Json InferenceClient::translate(std::string_view text, std::string_view source, std::string_view target,
                                std::string_view fallback, double timeout) {
  std::lock_guard<std::mutex> guard(request_lock_);
  if (closed_.load()) throw std::runtime_error("应用已退出。");

  std::shared_ptr<Child> c = child_.load();
  if (!c || !c->process->alive()) {
    stop_child();
    c = Child::start(program_, root_);
    child_.store(c);
    // close() may have run between the check above and the store.
    if (closed_.load()) {
      stop_child();
      throw std::runtime_error("应用已退出。");
    }
  }

  Json req = Json::object();
  req["op"] = "translate";
  req["text"] = std::string(text);
  req["source"] = std::string(source);
  req["target"] = std::string(target);
  req["fallback"] = std::string(fallback);
  std::string line = json::dump_line(req);
  line.push_back('\n');

  // One deadline covers the whole reply. It is not renewed after a partial read, so a reply
  // arriving in pieces gets no extra time.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  if (!c->process->send(line)) throw EOFError();

  // Read exactly one reply line.
  char buf[65536];
  for (;;) {
    auto nl = c->buffer.find('\n');
    if (nl != std::string::npos) {
      std::string reply = c->buffer.substr(0, nl);
      c->buffer.erase(0, nl + 1);
      Json msg = Json::parse(reply);
      if (msg.is_object() && msg.contains("error")) {
        const auto& e = msg["error"];
        // An error reply leaves the child running for the next request.
        throw std::invalid_argument(e.is_string() ? e.get<std::string>() : e.dump());
      }
      if (!msg.is_object() || !msg.contains("result")) throw std::runtime_error("推理进程的回复无效。");
      return msg["result"];
    }
    switch (c->process->wait_readable(deadline)) {
      case platform::PipedChild::Wait::TimedOut:
        // Replies carry no request id, so a late one would be taken for the answer to the next
        // request; stopping the child rules that out. The comparison spares a child that is no
        // longer this request's.
        if (child_.load() == c) stop_child();
        throw TimeoutError();
      case platform::PipedChild::Wait::Woken:
        throw std::runtime_error(closed_.load() ? "应用已退出。" : "推理进程已停止。");
      case platform::PipedChild::Wait::Readable:
        break;
    }
    long n = c->process->read_some(buf, sizeof buf);
    if (n <= 0) throw EOFError();
    c->buffer.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace zemo
