/*
 * Exercises the inference client against a real child process: lazy start, reuse, timeout, outside
 * kill, close and death of the parent. The tests send en to en, which works with an empty store,
 * and use the text "__slow__" to keep the child busy. They follow the child by its pid, where 0
 * means that none is running, and look in /proc to see whether an old one has ended. Time limits
 * are kept loose enough for a busy machine but far below the child's 60-second sleep.
 */
#include "offline/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

using namespace zemo;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

// Gone, or a zombie waiting for a reaper that is not us.
bool process_gone(long pid) {
  std::string stat;
  try {
    stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    // Failing to read the stat file is taken to mean that the process no longer exists.
    return true;
  }
  // The program name stands in parentheses and may itself contain spaces or ")", so the search
  // runs from the end. In "42 (a) b) Z 1" the last ")" is followed by a space and then the state
  // letter, two places on.
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.size() < close_paren + 3 || stat[close_paren + 2] == 'Z';
}

bool wait_gone(long pid, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a process that ended during the final sleep still counts,
  // and a limit of 0 still checks once.
  return process_gone(pid);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// The store is declared before the client because members are destroyed in reverse order: the
// client goes first, while its directory still exists.
class ClientTest : public ::testing::Test {
 protected:
  test::TempDir store;
  InferenceClient client{store.path().string(), ZEMO_TEST_CHILD};
};

TEST_F(ClientTest, StartsLazilyReusesChildAndPassesEngineErrorsThrough) {
  EXPECT_EQ(client.child_pid(), 0);
  auto r = client.translate("Hello, how are you?", "en", "en");
  EXPECT_EQ(r.dump(), R"({"translation":"Hello, how are you?","source":"en","target":"en"})");
  long pid = client.child_pid();
  ASSERT_GT(pid, 0);
  client.translate("Hello", "en", "en");
  EXPECT_EQ(client.child_pid(), pid);
  // An error raised by the engine in the child arrives here as the matching exception type, and
  // the child stays in use afterwards, unlike after a timeout.
  try {
    client.translate("Hello", "en", "de");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "尚未安装 en → de 的离线模型（或完整中转路径）。");
  }
  EXPECT_EQ(client.child_pid(), pid);
  client.close();
  EXPECT_TRUE(wait_gone(pid, 3000));
}

TEST_F(ClientTest, TimeoutStopsChildAndNextRequestStartsAFreshOne) {
  // Starts the child beforehand, so that its start-up does not eat into the one-second limit
  // measured below.
  client.translate("warm up", "en", "en");
  long pid = client.child_pid();
  auto t0 = Clock::now();
  try {
    client.translate("__slow__", "en", "en", "en", 1.0);
    FAIL();
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "翻译超时，请缩短选区后重试。");
  }
  double took = seconds_since(t0);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.5);
  EXPECT_TRUE(wait_gone(pid, 2000));
  EXPECT_EQ(client.child_pid(), 0);
  EXPECT_EQ(client.translate("again", "en", "en")["translation"], "again");
  EXPECT_NE(client.child_pid(), pid);
}

TEST_F(ClientTest, ChildKilledFromOutsideIsRestarted) {
  client.translate("one", "en", "en");
  long pid = client.child_pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // Gives the kill time to take effect, so that the next request meets a dead child and not a
  // dying one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client.translate("two", "en", "en")["translation"], "two");
  EXPECT_NE(client.child_pid(), pid);
}

// A package upgrade replaces the program's file under a running client (a
// new file renamed over the old one). A child started after that is still
// the running program, not whatever now has its name.
TEST(ClientUpgrade, ChildStartedAfterTheFileWasReplacedIsTheRunningProgram) {
  test::TempDir dir, store;
  stdfs::path program = dir / "zemo-test-child";
  stdfs::copy_file(ZEMO_TEST_CHILD, program);
  stdfs::permissions(program, stdfs::perms::owner_all);
  test::Child c({program.string(), "serve", store.path().string()});
  std::string ready = c.read_until("\n", 30000);
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  // The pid follows the six characters of "ready ".
  EXPECT_GT(std::stol(ready.substr(6)), 0);

  stdfs::path fresh = dir / "zemo-test-child.new";
  // The replacement is a script that only exits with 7. A child started through the path would run
  // it and never answer, so a translated line proves that the old program was started.
  test::write_file(fresh, "#!/bin/sh\nexit 7\n");
  stdfs::permissions(fresh, stdfs::perms::owner_all);
  stdfs::rename(fresh, program);

  c.write("still here\n");
  std::string want = "after still here|" + program.string() + "\n";
  // The expected text is everything printed so far, not just the newest line, which is why want
  // grows with each step. The path must also stay exact, without the " (deleted)" that Linux adds
  // to the link of a replaced program.
  EXPECT_EQ(c.read_until(want, 30000), ready + want);

  // The file removed altogether, as a package removal does.
  stdfs::remove(program);
  c.write("and here\n");
  want += "after and here|" + program.string() + "\n";
  EXPECT_EQ(c.read_until(want, 30000), ready + want);
  c.close_input();
  EXPECT_EQ(c.stop(0, 10000), 0);
}

TEST_F(ClientTest, CloseDuringAWaitingRequestEndsItAndLeavesNoChild) {
  auto pending = std::async(std::launch::async, [&] { return client.translate("__slow__", "en", "en", "en", 60); });
  // Let the request reach the child.
  long pid = 0;
  // Waits up to 200 × 10 ms for the other thread to start the child.
  for (int i = 0; i < 200 && (pid = client.child_pid()) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = Clock::now();
  client.close();
  EXPECT_LT(seconds_since(t0), 2.5);  // close never waits for the request
  // get() rethrows what the interrupted translate threw on the other thread.
  EXPECT_THROW(pending.get(), std::exception);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_TRUE(wait_gone(pid, 2000));
  try {
    client.translate("after", "en", "en");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "应用已退出。");
  }
  EXPECT_EQ(client.child_pid(), 0);  // no process was started
}

TEST(ClientLifetime, ChildEndsWhenItsParentDies) {
  test::TempDir store;
  // The helper leaves through _Exit, so no destructor closes its client; the child has to end by
  // itself once its parent is gone.
  auto r = test::run({ZEMO_TEST_CHILD, "parent", store.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  long pid = std::stol(r.out);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_gone(pid, 3000));
}
