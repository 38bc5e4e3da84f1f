// The child side of the inference client: the serving loop over the pipe.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/json_write.h"
#include "offline/client.h"
#include "offline/dispatch.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zemo {

using Json = nlohmann::ordered_json;

namespace {

#ifdef _WIN32
struct Pipe {
  HANDLE in = nullptr, out = nullptr;
  long read_some(char* b, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(in, b, static_cast<DWORD>(n), &got, nullptr)) return 0;
    return static_cast<long>(got);
  }
  bool write_all(const std::string& s) {
    DWORD off = 0;
    while (off < s.size()) {
      DWORD n = 0;
      if (!WriteFile(out, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr)) return false;
      off += n;
    }
    return true;
  }
  void close() {
    CloseHandle(in);
    CloseHandle(out);
  }
};
#else
struct Pipe {
  int fd = -1;
  long read_some(char* b, std::size_t n) {
    for (;;) {
      ssize_t k = ::read(fd, b, n);
      if (k < 0 && errno == EINTR) continue;
      return k < 0 ? 0 : static_cast<long>(k);
    }
  }
  bool write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close() { ::close(fd); }
};
#endif

int serve_pipe(Pipe pipe, const std::string& root, ServeHandler handler) {
  std::unique_ptr<ZemoEngine> engine;
  try {
    engine = std::make_unique<ZemoEngine>(std::filesystem::path(root));
  } catch (const std::exception&) {
    pipe.close();
    return 1;
  }
  std::string buffer;
  char buf[65536];
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) {
      long n = pipe.read_some(buf, sizeof buf);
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
    if (!pipe.write_all(json::dump_line(reply) + "\n")) break;
  }
  pipe.close();
  return 0;
}

// Ends the child when its parent is gone, even while a model is busy: the
// pipe's end-of-file covers the idle case, this the busy one.
void watch_parent(long parent) {
  std::thread([parent] {
    for (;;) {
#ifdef _WIN32
      HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parent));
      if (!h) std::_Exit(0);
      DWORD r = WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
      if (r == WAIT_OBJECT_0) std::_Exit(0);
#else
      if (static_cast<long>(getppid()) != parent) std::_Exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
#endif
    }
  }).detach();
}

}  // namespace

int _serve(int fd, const std::string& root, ServeHandler handler) {
#ifdef _WIN32
  (void)fd;
  (void)root;
  (void)handler;
  return 1;
#else
  Pipe p;
  p.fd = fd;
  return serve_pipe(p, root, handler);
#endif
}

namespace {

int run_child(int argc, char** argv, ServeHandler handler) {
  if (argc < 5) return 2;
  long parent = std::strtol(argv[3], nullptr, 10);
  watch_parent(parent);
  std::string root = argv[4];
#ifdef _WIN32
  // argv is in the ANSI code page; take the root from the wide command line.
  int wargc = 0;
  if (LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc)) {
    if (wargc >= 5) {
      int n = WideCharToMultiByte(CP_UTF8, 0, wargv[4], -1, nullptr, 0, nullptr, nullptr);
      std::string u(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
      if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[4], -1, u.data(), n, nullptr, nullptr);
      root = u;
    }
    LocalFree(wargv);
  }
  Pipe p;
  const char* handles = argv[2];
  char* sep = nullptr;
  p.in = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(handles, &sep, 10)));
  p.out = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(sep && *sep ? sep + 1 : "", nullptr, 10)));
  return serve_pipe(p, root, handler);
#else
  signal(SIGPIPE, SIG_IGN);
  int fd = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  return _serve(fd, root, handler);
#endif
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
