#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/platform/mapped_file.h"

namespace zemo::platform {

namespace {

// The mapped ranges the SIGBUS handler may repair, claimed and released
// without locks (the handler reads them at any moment).
struct Guarded {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0}, end{0};  // end: the mapping's page-rounded end
  std::atomic<bool> hit{false};
};
constexpr int kGuarded = 256;
Guarded g_guarded[kGuarded];
struct sigaction g_previous;
std::uintptr_t g_page = 4096;
std::once_flag g_installed;

// A read past the shortened end of a guarded mapping: the rest of that
// mapping becomes zero pages (so the read completes) and the mapping is
// marked. Only async-signal-safe calls here.
void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Guarded& g : g_guarded) {
    const std::uintptr_t b = g.begin.load(std::memory_order_acquire);
    const std::uintptr_t e = g.end.load(std::memory_order_acquire);
    if (b == 0 || at < b || at >= e) continue;
    const std::uintptr_t page = at & ~(g_page - 1);
    void* p = ::mmap(reinterpret_cast<void*>(page), e - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
      g.hit.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // Not ours (or not repairable): what would have happened without us.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) {
      g_previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action: the access repeats and ends the process.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &dfl, nullptr);
}

void install_handler() {
  std::call_once(g_installed, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = static_cast<std::uintptr_t>(page);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

int guard(const void* p, std::size_t size) {
  install_handler();
  for (int i = 0; i < kGuarded; ++i) {
    bool expected = false;
    if (!g_guarded[i].used.compare_exchange_strong(expected, true)) continue;
    const auto b = reinterpret_cast<std::uintptr_t>(p);
    g_guarded[i].hit.store(false);
    g_guarded[i].end.store((b + size + g_page - 1) & ~(g_page - 1), std::memory_order_release);
    g_guarded[i].begin.store(b, std::memory_order_release);
    return i;
  }
  return -1;  // every slot taken: the mapping goes unguarded
}

void unguard(int i) {
  if (i < 0) return;
  g_guarded[i].begin.store(0, std::memory_order_release);
  g_guarded[i].end.store(0, std::memory_order_release);
  g_guarded[i].used.store(false, std::memory_order_release);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// The open file (for the change check), the guard slot, and the thread that
// maps the pages in the background (joined before unmapping).
struct MappedFile::Native {
  int fd = -1;
  int slot = -1;
  struct stat at_map {};
  std::thread prefault;
};

MappedFile::MappedFile() = default;

MappedFile::MappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("cannot stat " + path + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + " is not a regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  auto native = std::make_unique<Native>();
  native->fd = fd;
  native->at_map = st;
  if (size_ > 0) {
    // Not MAP_POPULATE: mapping every page up front would cost a base-size
    // model about 5 ms of its load. The pages are mapped in the background
    // instead (below), while the model is checked and its vocabularies
    // parsed, so that the first translation does not fault on each of them.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      size_ = 0;
      throw std::runtime_error("cannot map " + path + ": " + std::strerror(e));
    }
    data_ = static_cast<const std::uint8_t*>(p);
    native->slot = guard(p, size_);
#ifdef __linux__
    // MADV_POPULATE_READ (Linux 5.14): page tables for the whole file, from
    // the page cache; an older kernel refuses it and nothing changes.
    constexpr std::size_t kPrefaultFrom = 4u << 20;
    if (size_ >= kPrefaultFrom) {
      try {
        native->prefault = std::thread([p, n = size_] { ::madvise(p, n, 22 /* MADV_POPULATE_READ */); });
      } catch (const std::system_error&) {
        // No thread: the pages fault in on first use.
      }
    }
#endif
  }
  native_ = std::move(native);
}

bool MappedFile::changed() const {
  if (!native_) return false;
  if (native_->slot >= 0 && g_guarded[native_->slot].hit.load(std::memory_order_acquire)) return true;
  struct stat now;
  if (::fstat(native_->fd, &now) != 0) return true;
  return !same_file(now, native_->at_map);
}

void MappedFile::release() noexcept {
  if (native_ && native_->prefault.joinable()) native_->prefault.join();
  if (native_) {
    unguard(native_->slot);
    if (native_->fd >= 0) ::close(native_->fd);
  }
  native_.reset();
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), native_(std::move(o.native_)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    native_ = std::move(o.native_);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

}  // namespace zemo::platform
