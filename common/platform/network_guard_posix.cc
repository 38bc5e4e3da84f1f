/*
 * Refuses sockets other than AF_UNIX with EACCES at two levels: the interposed socket() and
 * connect() below, and on Linux a seccomp filter. The interposed functions count each refusal in
 * g_refused and report it on standard error; a refusal by the kernel alone does neither.
 * Installation puts the filter in first, then tries both levels, since the self-check needs to
 * know whether the filter is there.
 */
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#endif

#include "common/platform/network_guard.h"

namespace {

std::atomic<int> g_refused{0};
std::atomic<bool> g_quiet{false};
[[maybe_unused]] bool g_filter_installed = false;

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

// The executable exports these, so that calls from its libraries land here too.
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  // Goes straight to the kernel, because calling connect() by name would come back into this
  // function.
  if (addr && addr->sa_family == AF_UNIX) return static_cast<int>(syscall(SYS_connect, fd, addr, len));
  return refuse();
}

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_UNIX) return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
  return refuse();
}

namespace zemo::platform {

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
  // The last two numbers of a jump say how many instructions to skip on a match and on a mismatch.
  // AF_UNIX skips 0 and reaches ALLOW; another family skips 1 and reaches the EACCES return.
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
  // Without this flag the kernel takes a filter only from a privileged process. Neither the flag
  // nor the filter can be undone, and the filter binds the calling thread and what it starts
  // later.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#endif
}
#endif

// Makes one attempt itself: the guard must refuse it.
bool guard_refuses() {
  g_quiet.store(true);
  int before = g_refused.load();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The count must rise too: the kernel filter also answers EACCES, so errno alone would not show
  // that the interposed socket() was reached.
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
}

}  // namespace

bool install_network_guard() {
#ifdef __linux__
  g_filter_installed = install_socket_filter();  // best effort; the interposed guards stay
#endif
  return guard_refuses();
}

int refused_network_attempts() { return g_refused.load(); }

}  // namespace zemo::platform
