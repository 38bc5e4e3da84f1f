// The kernels' thread pool: n − 1 workers plus the calling thread. A GEMM in
// a decoding step lasts microseconds, so waking workers through the kernel
// on every call would cost more than the work; workers spin for a while
// after each task and only then sleep on a condition variable. The caller
// notifies only when someone sleeps. Chunks are claimed, not assigned: a worker that
// is descheduled on a busy machine does not hold the caller up, the caller
// runs the chunks nobody claimed and waits only for chunks in progress.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEMO_PAUSE() _mm_pause()
#else
#define ZEMO_PAUSE() ((void)0)
#endif

#include "nmt/kernels/gemm.h"
#include "nmt/kernels/threading.h"

namespace zemo::nmt::kernels {
namespace {

thread_local bool t_in_task = false;

long spin_microseconds() {
  // How long an idle worker keeps spinning before it sleeps: long enough to
  // bridge the gaps between the GEMMs of a decoding step, short enough not to
  // burn a core through the serial parts (on a 2-core machine it competes
  // with everything else). Since pieces are claimed, a worker that has to be
  // woken late only means the caller does more of the pieces.
  static const long us = [] {
    const char* v = std::getenv("ZEMO_SPIN_US");
    return v ? std::atol(v) : 50L;
  }();
  return us;
}

class Pool {
 public:
  explicit Pool(int threads) : threads_(threads) {
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    wake();
    for (auto& t : workers_) t.join();
  }
  int threads() const { return threads_; }

  // `front` > 0: the first `front` chunks share front_units of the grains
  // evenly, the rest share what is left.
  void run(int n, int grain, int chunks, RangeFn fn, void* ctx, int front = 0, int front_units = 0) {
    fn_ = fn;
    ctx_ = ctx;
    n_ = n;
    grain_ = grain;
    front_ = front;
    front_units_ = front_units;
    done_.store(0, std::memory_order_relaxed);
    const unsigned gen = generation_.load(std::memory_order_relaxed) + 1;
    claims_.store((static_cast<std::uint64_t>(gen & kGenMask) << kGenShift) |
                      (static_cast<std::uint64_t>(chunks) << kCountShift),
                  std::memory_order_release);
    generation_.store(gen, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) wake();
    t_in_task = true;
    run_claimed(gen);
    t_in_task = false;
    while (done_.load(std::memory_order_acquire) != chunks) ZEMO_PAUSE();
  }

 private:
  // Claims chunk indices of generation `gen` while any are left. The claim
  // word carries the run's chunk count, so a worker still looking at the
  // previous run can never claim an index of the next one.
  void run_claimed(unsigned gen) {
    for (;;) {
      std::uint64_t s = claims_.load(std::memory_order_acquire);
      const int next = static_cast<int>(s & kIndexMask);
      const int chunks = static_cast<int>((s >> kCountShift) & kIndexMask);
      if ((s >> kGenShift) != (gen & kGenMask) || next >= chunks) return;
      if (!claims_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) continue;
      chunk(next, chunks);
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  void chunk(int t, int chunks) {
    int units = (n_ + grain_ - 1) / grain_, base = 0;
    if (front_ > 0) {
      if (t < front_) {
        units = front_units_;
        chunks = front_;
      } else {
        base = front_units_;
        units -= front_units_;
        t -= front_;
        chunks -= front_;
      }
    }
    const int b = (base + static_cast<int>(static_cast<long>(units) * t / chunks)) * grain_;
    int e = (base + static_cast<int>(static_cast<long>(units) * (t + 1) / chunks)) * grain_;
    if (e > n_) e = n_;
    if (b < e) fn_(ctx_, b, e);
  }

  void work() {
    detail::configure_worker_thread();
    t_in_task = true;
    unsigned seen = 0;  // the generation at construction: no task can be missed
    for (;;) {
      unsigned now = generation_.load(std::memory_order_acquire);
      if (now == seen) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_microseconds());
        for (int i = 0;; ++i) {
          now = generation_.load(std::memory_order_acquire);
          if (now != seen) break;
          if ((i & 255) == 255 && std::chrono::steady_clock::now() > until) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            // Re-checked under the lock after announcing the sleep, so a
            // wake cannot be missed.
            {
              std::unique_lock<std::mutex> lock(sleep_mutex_);
              sleep_cv_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            now = generation_.load(std::memory_order_acquire);
            if (now != seen) break;
          }
          ZEMO_PAUSE();
        }
      }
      seen = now;
      if (stop_.load(std::memory_order_relaxed)) return;
      run_claimed(now);
    }
  }

  // Not std::atomic::wait: the Windows toolchain's (GCC 12 without futexes)
  // can miss a notify, which left a worker asleep and the pool's end hung.
  void wake() {
    { std::lock_guard<std::mutex> g(sleep_mutex_); }
    sleep_cv_.notify_all();
  }

  int threads_;
  std::vector<std::thread> workers_;
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  std::atomic<unsigned> generation_{0};
  // Claim word: generation (low 24 bits) << 40 | chunk count << 20 | next index.
  static constexpr int kCountShift = 20, kGenShift = 40;
  static constexpr std::uint64_t kIndexMask = (1u << 20) - 1, kGenMask = (1u << 24) - 1;
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<int> done_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  RangeFn fn_ = nullptr;
  void* ctx_ = nullptr;
  int n_ = 0, grain_ = 1;
  int front_ = 0, front_units_ = 0;
};

std::mutex g_pool_mutex;
// Not destroyed at exit: the workers end with the process. Joining them
// from a static destructor races with the system's own end of the threads
// (under Windows' C runtime a woken worker faulted on its way out).
Pool* g_pool = nullptr;
int g_threads = 1;

}  // namespace

void set_num_threads(int n) {
  if (n < 1) n = 1;
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (n == g_threads && (n == 1 || g_pool)) return;
  delete g_pool;
  g_pool = nullptr;
  g_threads = n;
  if (n > 1) g_pool = new Pool(n);
}

int num_threads() { return g_threads; }

void parallel_for_raw(int n, int grain, RangeFn fn, void* ctx) {
  if (n <= 0) return;
  if (grain < 1) grain = 1;
  Pool* pool = g_pool;
  if (!pool || t_in_task || n <= grain) {
    fn(ctx, 0, n);
    return;
  }
  // A few pieces per thread (each still whole grains), so one late thread
  // holds the others up by one piece at most.
  const int units = (n + grain - 1) / grain;
  pool->run(n, grain, std::min(units, 4 * pool->threads()), fn, ctx);
}

namespace detail {

void parallel_for_chunks(int n, int grain, int chunks, RangeFn fn, void* ctx) {
  if (n <= 0) return;
  if (grain < 1) grain = 1;
  const int units = (n + grain - 1) / grain;
  if (chunks > units) chunks = units;
  if (chunks > (1 << 20) - 1) chunks = (1 << 20) - 1;
  Pool* pool = g_pool;
  if (!pool || t_in_task || chunks <= 1) {
    fn(ctx, 0, n);
    return;
  }
  pool->run(n, grain, chunks, fn, ctx);
}

void parallel_for_tapered(int n, int grain, RangeFn fn, void* ctx) {
  if (n <= 0) return;
  if (grain < 1) grain = 1;
  Pool* pool = g_pool;
  const int units = (n + grain - 1) / grain;
  if (!pool || t_in_task || units <= 1) {
    fn(ctx, 0, n);
    return;
  }
  const int threads = pool->threads();
  const int front = std::min(threads, units);
  const int front_units = std::max(front, units * 3 / 4);
  const int tail = std::min(2 * threads, units - front_units);
  pool->run(n, grain, front + tail, fn, ctx, tail > 0 ? front : 0, front_units);
}

}  // namespace detail

}  // namespace zemo::nmt::kernels
