#include "desktop/platform/service_thread.h"

#include "common/platform/thread.h"

namespace zemo::desktop {

void ServiceThread::Run::ready() const {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->ready = true;
  state_->changed.notify_all();
}

void ServiceThread::Run::fail(std::string message) const {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->error = std::move(message);
  state_->ready = true;
  state_->changed.notify_all();
}

bool ServiceThread::Run::stopping() const { return state_->stopping.load(); }

std::shared_ptr<ServiceThread::State> ServiceThread::current() const {
  std::lock_guard<std::mutex> g(current_);
  return state_;
}

void ServiceThread::set_current(std::shared_ptr<State> s) {
  std::lock_guard<std::mutex> g(current_);
  state_ = std::move(s);
}

ServiceThread::~ServiceThread() { stop(std::chrono::seconds(1)); }

bool ServiceThread::start(const std::string& name, Body body, std::chrono::milliseconds ready_bound) {
  std::lock_guard<std::mutex> control(control_);
  if (auto previous = current()) {
    std::lock_guard<std::mutex> g(previous->lock);
    if (!previous->ended) return !previous->error;
  }
  // The previous run ended (or was let go by stop()).
  if (thread_.joinable()) thread_.join();
  auto state = std::make_shared<State>();
  set_current(state);
  thread_ = std::thread([state, name, body = std::move(body)] {
    platform::set_current_thread_name(name);
    body(Run(state));
    std::lock_guard<std::mutex> g(state->lock);
    state->ready = true;
    state->ended = true;
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> g(state->lock);
  state->changed.wait_for(g, ready_bound, [&] { return state->ready; });
  return !state->error;
}

void ServiceThread::refuse(std::string message) {
  std::lock_guard<std::mutex> control(control_);
  if (thread_.joinable()) thread_.join();  // only ever an ended run here
  auto state = std::make_shared<State>();
  state->ready = state->ended = true;
  state->error = std::move(message);
  set_current(std::move(state));
}

bool ServiceThread::stop(std::chrono::milliseconds bound, const std::function<void()>& wake) {
  std::lock_guard<std::mutex> control(control_);
  auto state = current();
  if (!state) return true;
  state->stopping.store(true);
  if (wake) wake();
  if (!thread_.joinable()) return true;
  bool ended;
  {
    std::unique_lock<std::mutex> g(state->lock);
    ended = state->changed.wait_for(g, bound, [&] { return state->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    // Let go: it keeps its own state, and the next start() begins afresh.
    thread_.detach();
    set_current(nullptr);
  }
  return ended;
}

bool ServiceThread::running() const {
  auto state = current();
  if (!state) return false;
  std::lock_guard<std::mutex> g(state->lock);
  return !state->ended;
}

std::optional<std::string> ServiceThread::error() const {
  auto state = current();
  if (!state) return std::nullopt;
  std::lock_guard<std::mutex> g(state->lock);
  return state->error;
}

}  // namespace zemo::desktop
