#include "desktop/ui/pool.h"

#include "common/platform/thread.h"

namespace zemo::desktop {

WorkerPool::WorkerPool(std::string prefix, int threads) : state_(std::make_shared<State>()) {
  for (int i = 0; i < threads; ++i) {
    std::string name = threads == 1 ? prefix : prefix + "-" + std::to_string(i);
    {
      std::lock_guard lock(state_->mu);
      ++state_->running_threads;
    }
    // Threads hold the state, not the pool: a pool shut down without waiting
    // may be destroyed while a job still runs.
    threads_.emplace_back([state = state_, name] {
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
          // A job reports its own failures; one that escapes must not end the pool.
        }
      }
      std::lock_guard lock(state->mu);
      --state->running_threads;
      state->ended.notify_all();
    });
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
  for (auto& t : threads_) t.detach();
}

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
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->jobs.clear();
  }
  state_->cv.notify_all();
}

bool WorkerPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, limit, [&] { return state_->running_threads == 0; });
}

}  // namespace zemo::desktop
