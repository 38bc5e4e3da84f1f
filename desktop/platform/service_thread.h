// The thread scaffolding the integrations share (hotkey, selection watcher):
// a named thread that tells its starter when it is ready, or why it cannot
// be, and that is stopped within a bound. A thread that does not end in time
// is let go; it keeps only its own run's state alive, so a later run never
// shares anything with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zemo::desktop {

class ServiceThread {
  struct State;

 public:
  // The body's side of one run. Copies refer to the same run.
  class Run {
   public:
    // Set-up is done: start() returns.
    void ready() const;
    // Records a failure; before ready() it also ends start()'s wait.
    void fail(std::string message) const;
    // stop() was called for this run.
    bool stopping() const;

   private:
    friend class ServiceThread;
    explicit Run(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };
  using Body = std::function<void(const Run&)>;

  ServiceThread() = default;
  ~ServiceThread();  // stops, with a one-second bound
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Runs `body` on a new thread named `name` and waits at most `ready_bound`
  // for it to call ready() or fail() or to return. False when the run
  // failed. While a run is still going, nothing new starts and the answer is
  // that run's.
  bool start(const std::string& name, Body body, std::chrono::milliseconds ready_bound);
  // A failure found before any thread was needed: error() tells it and
  // running() is false until the next start().
  void refuse(std::string message);
  // Tells the run to stop (stopping() turns true, then `wake` is called to
  // break whatever the body waits on) and waits at most `bound` for the body
  // to return; true when it did (or nothing ran). A run that does not end
  // in time is let go and forgotten: running() is false and start() may
  // begin a new one.
  bool stop(std::chrono::milliseconds bound, const std::function<void()>& wake = {});

  // A run has started and its body has not returned.
  bool running() const;
  // The current run's failure, if any.
  std::optional<std::string> error() const;

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    bool ended = false;
    std::atomic<bool> stopping{false};
    std::optional<std::string> error;
  };
  std::shared_ptr<State> current() const;
  void set_current(std::shared_ptr<State> s);

  std::mutex control_;          // start(), refuse() and stop() one at a time
  mutable std::mutex current_;  // the pointer below; never held while waiting
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zemo::desktop
