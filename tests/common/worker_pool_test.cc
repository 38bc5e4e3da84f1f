#include "common/worker_pool.h"

#include "common/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zemo {
namespace {

using namespace std::chrono_literals;

std::string thread_name() { return platform::current_thread_name(); }

TEST(WorkerPool, OneThreadRunsJobsInOrderUnderItsName) {
  WorkerPool pool("zemo-models");
  std::mutex mu;
  std::vector<int> order;
  std::set<std::string> names;
  std::promise<void> last;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(pool.submit([&, i] {
      std::lock_guard g(mu);
      order.push_back(i);
      names.insert(thread_name());
      if (i == 49) last.set_value();
    }));
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard g(mu);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(names, std::set<std::string>{"zemo-models"});
}

TEST(WorkerPool, SeveralThreadsRunJobsSideBySide) {
  WorkerPool pool("zemo-lookup", 2);
  // Each job waits for the other: only two threads at once can finish them.
  std::promise<void> a_started, b_started;
  auto a = a_started.get_future().share();
  auto b = b_started.get_future().share();
  std::promise<std::string> a_name, b_name;
  pool.submit([&] {
    a_started.set_value();
    b.wait_for(10s);
    a_name.set_value(thread_name());
  });
  pool.submit([&] {
    b_started.set_value();
    a.wait_for(10s);
    b_name.set_value(thread_name());
  });
  auto fa = a_name.get_future(), fb = b_name.get_future();
  ASSERT_EQ(fa.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(10s), std::future_status::ready);
  EXPECT_EQ((std::set<std::string>{fa.get(), fb.get()}), (std::set<std::string>{"zemo-lookup-0", "zemo-lookup-1"}));
}

TEST(WorkerPool, OutcomesCarryValuesAndFailuresAndAFailureNeverEndsThePool) {
  WorkerPool pool("zemo-translate");
  std::promise<Outcome<int>> first, second;
  pool.submit(std::function<int()>([] { return 42; }), std::function<void(Outcome<int>)>([&](Outcome<int> o) {
                first.set_value(std::move(o));
              }));
  pool.submit([] { throw std::runtime_error("escaped"); });
  pool.submit(std::function<int()>([]() -> int { throw std::runtime_error("翻译失败"); }),
              std::function<void(Outcome<int>)>([&](Outcome<int> o) { second.set_value(std::move(o)); }));
  auto f1 = first.get_future(), f2 = second.get_future();
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  Outcome<int> ok = f1.get(), failed = f2.get();
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.get(), 42);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.value);
  try {
    failed.get();
    ADD_FAILURE() << "no failure rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "翻译失败");
  }
}

// Records the thread its last copy died on.
struct Witness {
  std::shared_ptr<std::promise<std::thread::id>> died = std::make_shared<std::promise<std::thread::id>>();
  struct Mark {
    explicit Mark(std::shared_ptr<std::promise<std::thread::id>> d) : died(std::move(d)) {}
    std::shared_ptr<std::promise<std::thread::id>> died;
    ~Mark() { died->set_value(std::this_thread::get_id()); }
  };
  std::shared_ptr<Mark> mark = std::make_shared<Mark>(died);
};

TEST(WorkerPool, ShutdownDropsQueuedJobsLetsTheRunningOneFinishAndNeverWaits) {
  auto pool = std::make_unique<WorkerPool>("zemo-models");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> running_on;
  std::atomic<bool> finished{false}, dropped_ran{false};
  Witness ran, dropped;
  pool->submit([&, keep = ran.mark] {
    running_on.set_value(std::this_thread::get_id());
    released.wait_for(10s);
    finished = true;
  });
  ran.mark.reset();
  auto worker = running_on.get_future();
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  pool->submit([&, keep = dropped.mark] { dropped_ran = true; });
  dropped.mark.reset();

  auto before = std::chrono::steady_clock::now();
  pool->shutdown();
  EXPECT_FALSE(pool->submit([] {}));
  EXPECT_FALSE(pool->wait_idle(0ms));
  pool.reset();  // destroyed while its job runs
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The queued job was dropped (its captures with it), never run.
  auto dropped_died = dropped.died->get_future();
  ASSERT_EQ(dropped_died.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(dropped_ran.load());

  release.set_value();
  // The running job's captures die on the worker thread, after the job.
  auto ran_died = ran.died->get_future();
  ASSERT_EQ(ran_died.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran_died.get(), worker.get());
  EXPECT_TRUE(finished.load());
}

TEST(WorkerPool, WaitIdleAfterShutdownSeesEveryThreadEnd) {
  WorkerPool pool("zemo-pool", 3);
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < 3; ++i)
    pool.submit([&] {
      if (++ran == 3) all.set_value();
    });
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  pool.shutdown();
  EXPECT_TRUE(pool.wait_idle(10s));
}

}  // namespace
}  // namespace zemo
