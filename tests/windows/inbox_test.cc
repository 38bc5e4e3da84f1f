// The hand-over inbox on Windows: writers from several processes append
// while the reader claims, and no line is lost or torn.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/fsutil.h"
#include "desktop/platform/inbox.h"
#include "support.h"

namespace zemo::wintest {

namespace stdfs = std::filesystem;

TEST(Inbox, AWriterHoldingTheFileKeepsItFromBeingClaimed) {
  TempDir dir;
  stdfs::path inbox = dir.path() / "inbox.jsonl", claimed = dir.path() / "inbox-1.jsonl";
  EXPECT_FALSE(desktop::claim_inbox(inbox, claimed));  // no inbox yet
  ASSERT_TRUE(desktop::append_to_inbox(inbox, "{\"show\":true}\n"));
  ASSERT_TRUE(desktop::append_to_inbox(inbox, "{\"text\":\"你好\"}\n"));
  {
    // A writer in the middle of its line, as append_to_inbox opens it.
    HANDLE h = ::CreateFileW(inbox.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open handle shares reading but not deleting, so Windows refuses to rename or delete the
    // file while it lasts. The claim has to give nothing and leave the inbox where it is, for a
    // later claim to find.
    EXPECT_FALSE(desktop::claim_inbox(inbox, claimed)) << "the inbox was claimed from under a writer";
    EXPECT_TRUE(stdfs::exists(inbox));
    ::CloseHandle(h);
  }
  auto got = desktop::claim_inbox(inbox, claimed);
  ASSERT_TRUE(got);
  // Both lines come back in the order they were appended, byte for byte, the UTF-8 text included.
  EXPECT_EQ(*got, "{\"show\":true}\n{\"text\":\"你好\"}\n");
  EXPECT_FALSE(stdfs::exists(inbox));
  // The claimed name is free again as well, which lets the next test pass the same path to claim
  // after claim.
  EXPECT_FALSE(stdfs::exists(claimed));
}

TEST(Inbox, LinesFromSeveralProcessesAllArriveWhole) {
  TempDir dir;
  stdfs::path inbox = dir.path() / "inbox.jsonl", claimed = dir.path() / "inbox-1.jsonl";
  constexpr int kWriters = 4, kLines = 40;
  std::vector<std::unique_ptr<Helper>> writers;
  // Writer 2, for instance, appends "2:0" to "2:39", so no two lines are equal across the
  // processes.
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::make_unique<Helper>(
        "append-inbox", std::vector<std::string>{narrow(inbox.wstring()), std::to_string(w), std::to_string(kLines)}));
  std::string all;
  auto collect = [&] {
    if (auto got = desktop::claim_inbox(inbox, claimed)) all += *got;
  };
  // Waiting for one writer in 5 ms slices leaves room for claims while the others may still be
  // appending.
  for (auto& w : writers) {
    while (!w->wait_exit(5ms)) collect();
    // No role returns 99, so an exit code that was never filled in cannot pass for success.
    DWORD code = 99;
    ASSERT_TRUE(w->wait_exit(10s, &code));
    EXPECT_EQ(code, 0u);
  }
  // Lines appended after the last claim in the loop are still in the inbox once every writer has
  // gone.
  collect();
  std::set<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(lines.insert(line).second) << "twice: " << line;
  // 4 writers times 40 lines make 160. A torn line would add a fragment to the set or leave an
  // expected name out of it, so the size and the lookups below together prove the set exact.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kLines; ++i) EXPECT_TRUE(lines.count(std::to_string(w) + ":" + std::to_string(i))) << w << ":" << i;
}

}  // namespace zemo::wintest
