// Worker pools of named threads. Jobs run in the order submitted; shutdown()
// never waits: jobs not yet started are dropped and idle threads end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zemo::desktop {

// What a finished job left: its value, or the failure that ended it.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok() const { return !error; }
  // The value, or the failure rethrown.
  const T& get() const {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

template <class T>
Outcome<T> run_caught(const std::function<T()>& work) {
  Outcome<T> o;
  try {
    o.value.emplace(work());
  } catch (...) {
    o.error = std::current_exception();
  }
  return o;
}

class WorkerPool {
 public:
  // One thread is named `prefix`; more are `prefix-0`, `prefix-1`, …
  WorkerPool(std::string prefix, int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False after shutdown (the job is dropped).
  bool submit(std::function<void()> job);
  // `work` on a pool thread, then `done` with its outcome on the same thread.
  template <class T>
  bool submit(std::function<T()> work, std::function<void(Outcome<T>)> done) {
    return submit([work = std::move(work), done = std::move(done)] { done(run_caught<T>(work)); });
  }
  void shutdown();
  // Waits up to `limit` for the threads to end (after shutdown); true when all did.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    int running_threads = 0;
    std::condition_variable ended;
  };
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace zemo::desktop
