// zemo-netcheck [--root DIR]: translates two fixed English sentences into
// French with every network connection attempt of the process refused, to
// show that inference works offline.
//
// socket() and connect() are interposed here for every family but AF_UNIX
// (the executable exports both, so calls from the libraries land here
// too), and on Linux a seccomp filter refuses the same sockets in the
// kernel, which also covers the C library's internal paths that bypass
// the interposed symbols. Windows has no such guard: the check refuses.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "offline/engine.h"

#ifndef _WIN32
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <cstddef>
#endif

namespace {

constexpr const char* kForbidden = "Network forbidden during inference";
std::atomic<int> g_refused{0};
[[maybe_unused]] bool g_filter_installed = false;

}  // namespace

#ifndef _WIN32
namespace {
std::atomic<bool> g_quiet{false};

int refuse() {
  g_refused.fetch_add(1);
  if (!g_quiet.load()) {
    static const char line[] = "Network forbidden during inference\n";
    [[maybe_unused]] auto n = ::write(2, line, sizeof line - 1);
  }
  errno = EACCES;
  return -1;
}
}  // namespace

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  if (addr && addr->sa_family == AF_UNIX) return static_cast<int>(syscall(SYS_connect, fd, addr, len));
  return refuse();
}

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_UNIX) return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
  return refuse();
}
#endif

namespace {

#ifdef __linux__
bool install_socket_filter() {
#if defined(__x86_64__)
  constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#endif
}
#endif

// Makes one attempt itself: the guard must refuse it.
bool guard_refuses() {
#ifdef _WIN32
  return false;
#else
  g_quiet.store(true);
  int before = g_refused.load();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool refused = fd < 0 && errno == EACCES && g_refused.load() > before;
  if (fd >= 0) ::close(fd);
  g_refused.store(before);
  g_quiet.store(false);
#ifdef __linux__
  // The kernel filter, when it went in, refuses even a raw system call.
  if (g_filter_installed) {
    long raw = syscall(SYS_socket, AF_INET6, SOCK_DGRAM, 0);
    if (raw >= 0) {
      ::close(static_cast<int>(raw));
      refused = false;
    }
  }
#endif
  return refused;
#endif
}

int usage() {
  std::cerr << "usage: zemo-netcheck [--root DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = std::filesystem::path(argv[++i]);
    } else if (a.rfind("--root=", 0) == 0) {
      root = std::filesystem::path(a.substr(7));
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: zemo-netcheck [--root DIR]\n\nTranslate two sentences en->fr with the network forbidden.\n";
      return 0;
    } else {
      return usage();
    }
  }

#ifdef __linux__
  g_filter_installed = install_socket_filter();  // best effort; the interposed guards stay
#endif
  if (!guard_refuses()) {
    std::cerr << "the network guard could not be installed\n";
    return 1;
  }

  try {
    zemo::ZemoEngine engine(root);
    for (const char* sentence : {"Hello, how are you?", "The book is on the table."}) {
      auto start = std::chrono::steady_clock::now();
      std::string out = engine.translate(sentence, "en", "fr");
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char elapsed[32];
      std::snprintf(elapsed, sizeof elapsed, "%.2f", secs);
      std::cout << sentence << " → " << out << " (" << elapsed << "s)" << std::endl;
      if (g_refused.load() > 0) throw std::runtime_error(kForbidden);
      if (out.empty() || out == sentence) {
        std::cerr << "no translation for: " << sentence << "\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
