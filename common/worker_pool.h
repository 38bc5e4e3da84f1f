// A small pool of named threads running jobs in the order submitted.
// shutdown() never waits: jobs not yet started are dropped, a running one
// goes on to its end, and idle threads end. The threads keep only shared
// state alive, so a pool shut down without waiting may be destroyed while a
// job still runs.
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

namespace zemo {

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
  explicit WorkerPool(std::string prefix, int threads = 1);
  ~WorkerPool();  // shuts down, never waits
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
  // After shutdown: waits up to `limit` for the threads to end; true when all did.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    int running_threads = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zemo
