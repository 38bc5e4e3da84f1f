// A command-line program interrupted at the console leaves no temporary.
#include <gtest/gtest.h>

#include <fstream>

#include "common/platform/signals.h"
#include "support.h"

namespace zemo::wintest {

TEST(Signals, CtrlBreakRemovesTheTemporaryAndEndsTheProgram) {
  TempDir dir;
  std::filesystem::path tmp = dir.path() / ".out-临时";
  std::ofstream(tmp) << "half";
  // Arming and forgetting in this process must not change how it ends.
  platform::remove_on_interrupt(tmp);
  platform::remove_on_interrupt({});
  EXPECT_TRUE(std::filesystem::exists(tmp));

  Helper program("interrupted", {narrow(tmp.wstring())});
  auto line = program.read_line(20s);
  ASSERT_TRUE(line);
  if (line->rfind("no ", 0) == 0)
    GTEST_SKIP() << "cannot raise Ctrl+Break here: " << *line
                 << (wine_version().empty() ? "" : " (Wine " + wine_version() + ")");
  ASSERT_TRUE(program.wait_exit(10s)) << "the interrupt did not end the program";
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

}  // namespace zemo::wintest
