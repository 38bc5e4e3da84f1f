// The integrations' shared thread scaffolding: ready or failed before
// start() returns, a bounded stop that lets a stuck thread go, a restart
// that starts clean.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>

#include "desktop/platform/service_thread.h"

namespace zemo::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ServiceThread, StartWaitsForReadyOrFailureAndStopWakesTheBody) {
  ServiceThread t;
  EXPECT_FALSE(t.running());
  EXPECT_FALSE(t.error());
  std::promise<std::string> name;
  std::atomic<bool> woken{false};
  std::atomic<bool> set_up{false};
  ASSERT_TRUE(t.start(
      "zemo-test-svc",
      [&](const ServiceThread::Run& run) {
        char buf[32] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
        std::this_thread::sleep_for(50ms);  // a slow set-up that start() must wait for
        set_up = true;
        run.ready();
        while (!woken.load()) std::this_thread::yield();
        EXPECT_TRUE(run.stopping());
      },
      10s));
  EXPECT_TRUE(set_up.load());
  EXPECT_TRUE(t.running());
  EXPECT_EQ(name.get_future().get(), "zemo-test-svc");
  // A second start while it runs starts nothing.
  EXPECT_TRUE(t.start("other", [](const ServiceThread::Run&) { ADD_FAILURE() << "second run"; }, 1s));
  EXPECT_TRUE(t.stop(10s, [&] { woken = true; }));
  EXPECT_FALSE(t.running());
  EXPECT_FALSE(t.error());

  // A set-up failure ends the wait at once and is the run's error; a fresh
  // start clears it.
  auto before = Clock::now();
  EXPECT_FALSE(t.start("zemo-test-svc", [](const ServiceThread::Run& run) { run.fail("快捷键已被占用"); }, 10s));
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(t.error(), "快捷键已被占用");
  EXPECT_TRUE(t.stop(10s));
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.start("zemo-test-svc", [](const ServiceThread::Run& run) { run.ready(); }, 10s));
  EXPECT_FALSE(t.error());
  // Refused before any thread: an error, nothing running.
  t.stop(10s);
  t.refuse("无法连接 X11 显示");
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.error(), "无法连接 X11 显示");
}

TEST(ServiceThread, AStuckThreadIsLetGoAfterTheBoundAndALaterRunSharesNothing) {
  ServiceThread t;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_saw_stop{false};
  ASSERT_TRUE(t.start(
      "zemo-test-stuck",
      [released, &first_saw_stop](const ServiceThread::Run& run) {
        run.ready();
        released.wait();
        first_saw_stop = run.stopping();
      },
      10s));
  auto before = Clock::now();
  EXPECT_FALSE(t.stop(200ms));
  EXPECT_LT(Clock::now() - before, 5s);
  // The stuck run no longer counts; a new one starts at once.
  std::atomic<bool> second_stopping{true};
  ASSERT_TRUE(t.start(
      "zemo-test-svc",
      [&](const ServiceThread::Run& run) {
        second_stopping = run.stopping();
        run.ready();
      },
      10s));
  EXPECT_TRUE(t.stop(10s));
  EXPECT_FALSE(second_stopping.load());
  release.set_value();
  // The first run, let go, still sees its own stop.
  auto deadline = Clock::now() + 10s;
  while (!first_saw_stop.load() && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(first_saw_stop.load());
}

TEST(ServiceThread, ABodyThatNeverSignalsBoundsTheStartWait) {
  ServiceThread t;
  std::atomic<bool> go{false};
  auto before = Clock::now();
  EXPECT_TRUE(t.start("zemo-test-slow", [&](const ServiceThread::Run&) {
    while (!go.load()) std::this_thread::yield();
  }, 100ms));
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_TRUE(t.running());
  go = true;
  EXPECT_TRUE(t.stop(10s));
}

}  // namespace
}  // namespace zemo::desktop
