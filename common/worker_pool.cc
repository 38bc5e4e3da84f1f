#include "common/worker_pool.h"

#include <thread>

#include "common/platform/thread.h"

namespace zemo {

WorkerPool::WorkerPool(std::string prefix, int threads) : state_(std::make_shared<State>()) {
  if (threads < 1) threads = 1;
  state_->running_threads = threads;
  for (int i = 0; i < threads; ++i) {
    std::string name = threads == 1 ? prefix : prefix + "-" + std::to_string(i);
    std::thread([state = state_, name = std::move(name)] {
      platform::set_current_thread_name(name);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(state->mu);
          state->cv.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
          if (state->stopping) break;
          job = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
        try {
          job();
        } catch (...) {
          // Jobs report their own failures; one that escapes must not end the thread.
        }
        // The job's captures (and whatever they keep alive) go here, on this
        // thread, outside the lock.
        job = nullptr;
      }
      std::lock_guard lock(state->mu);
      --state->running_threads;
      state->ended.notify_all();
    }).detach();
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  // Dropped jobs are destroyed outside the lock: their captures may submit
  // or shut down in turn.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
}

bool WorkerPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, limit, [&] { return state_->running_threads == 0; });
}

}  // namespace zemo
