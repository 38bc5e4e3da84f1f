// The hand-over inbox under contention: writers in other processes append
// while the reader claims again and again; every line arrives exactly once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "desktop/platform/inbox.h"
#include "support.h"

namespace zemo::desktop {
namespace {

TEST(InboxHandOver, NoLineIsLostOrDoubledWhileTheReaderClaims) {
  zemo::test::TempDir dir;
  auto inbox = dir / "inbox.jsonl";
  auto claimed = dir / "inbox-claimed.jsonl";
  constexpr int kWriters = 6, kLines = 150;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The writer leaves through `_exit`, so the forked copy never runs the destructor of `dir` or
    // the rest of the test.
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        if (!append_to_inbox(inbox, "{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + "}\n"))
          ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // A multiset keeps repeats, so a line delivered twice shows up in the counts.
  std::multiset<std::string> seen;
  auto take = [&] {
    if (auto content = claim_inbox(inbox, claimed)) {
      std::istringstream lines(*content);
      std::string line;
      while (std::getline(lines, line)) seen.insert(line);
    }
  };
  int running = kWriters;
  while (running > 0) {
    take();
    for (auto& pid : kids) {
      int status = 0;
      // A reaped writer's entry becomes -1 and is skipped, because `waitpid` with -1 would wait
      // for any child.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = -1;
        --running;
      }
    }
  }
  // Lines appended after the last claim in the loop are still in the inbox; with all writers gone,
  // one more claim collects them.
  take();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
  // The total of 900 alone would also fit one lost line and one doubled, so each line is counted.
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(seen.count("{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + "}"), 1u) << w << " " << i;
  EXPECT_FALSE(std::filesystem::exists(claimed));
  EXPECT_FALSE(claim_inbox(inbox, claimed));  // nothing left
}

}  // namespace
}  // namespace zemo::desktop
