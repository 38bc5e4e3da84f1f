// The child side of the inference client: the serving loop over the pipe.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_write.h"
#include "common/platform/child.h"
#include "common/platform/self.h"
#include "offline/client.h"
#include "offline/dispatch.h"

namespace zemo {

using Json = nlohmann::ordered_json;

namespace {

int serve_pipe(std::unique_ptr<platform::ChildChannel> pipe, const std::string& root, ServeHandler handler) {
  std::unique_ptr<ZemoEngine> engine;
  try {
    engine = std::make_unique<ZemoEngine>(std::filesystem::path(root));
  } catch (const std::exception&) {
    return 1;
  }
  std::string buffer;
  char buf[65536];
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) {
      long n = pipe->read_some(buf, sizeof buf);
      if (n <= 0) break;  // the parent's end is closed
      buffer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    Json reply = Json::object();
    try {
      Json req = Json::parse(line);
      Json result = handler ? handler(*engine, req) : dispatch(*engine, req);
      reply["result"] = std::move(result);
    } catch (const std::exception& e) {
      reply = Json::object();
      reply["error"] = e.what();
    }
    if (!pipe->write_all(json::dump_line(reply) + "\n")) break;
  }
  return 0;
}

}  // namespace

int _serve(int fd, const std::string& root, ServeHandler handler) {
  auto channel = platform::channel_from_descriptor(fd);
  if (!channel) return 1;
  return serve_pipe(std::move(channel), root, handler);
}

namespace {

int run_child(int argc, char** argv, ServeHandler handler) {
  if (argc < 5) return 2;
  // Ends the child when its parent is gone, even while a model is busy: the
  // pipe's end-of-file covers the idle case, this the busy one.
  platform::exit_with_parent(std::strtol(argv[3], nullptr, 10));
  std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  auto channel = platform::open_child_channel(args[2]);
  if (!channel) return 2;
  return serve_pipe(std::move(channel), args[4], handler);
}

}  // namespace

int run_inference_child_if_requested(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kChildModeArgument) != 0) return -1;
  return run_child(argc, argv, nullptr);
}

// For test programs that wrap dispatch (a slow request, say).
int run_inference_child_with_handler(int argc, char** argv, ServeHandler handler) {
  if (argc < 2 || std::strcmp(argv[1], kChildModeArgument) != 0) return -1;
  return run_child(argc, argv, handler);
}

}  // namespace zemo
