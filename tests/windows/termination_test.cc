// The worker's termination watch on Windows: a console control event sets
// the flag, and the process lives on to end in order (run in a process of
// its own, which gets a console for it).
#include <gtest/gtest.h>

#include "common/platform/termination.h"
#include "support.h"

namespace zemo::wintest {

TEST(Termination, ACtrlBreakSetsTheFlagInsteadOfEndingTheProcess) {
  std::atomic<bool> flag{false};
  {
    platform::TerminationWatch watch(flag);
    EXPECT_TRUE(watch.wait_readable(0));  // nothing asked yet
  }
  Helper worker("console-break", {});
  auto line = worker.read_line(20s);
  ASSERT_TRUE(line) << "the process ended without a word: the event killed it";
  if (line->rfind("no ", 0) == 0)
    GTEST_SKIP() << "cannot raise Ctrl+Break here: " << *line
                 << (wine_version().empty() ? "" : " (Wine " + wine_version() + ")");
  EXPECT_EQ(*line, "flag set");
  DWORD code = 99;
  ASSERT_TRUE(worker.wait_exit(10s, &code));
  EXPECT_EQ(code, 0u);
}

}  // namespace zemo::wintest
