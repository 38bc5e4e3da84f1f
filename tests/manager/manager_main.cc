// The manager's window tests run on a private desktop of their own: a run
// outside one re-executes itself under tests/support/private-desktop.
#include <gtest/gtest.h>

#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Starts GoogleTest and a QApplication for the window tests. If ZEMO_PRIVATE_DESKTOP is unset, it
// first replaces itself with the launcher script, unless only listing tests.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing && std::getenv("ZEMO_PRIVATE_DESKTOP") == nullptr) {
    std::vector<char*> args;
    std::string launcher = std::string(ZEMO_SOURCE_DIR) + "/tests/support/private-desktop";
    std::string dashes = "--";
    args.push_back(launcher.data());
    args.push_back(dashes.data());
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    // execv needs a closing null pointer, and launcher and dashes must outlive the call because
    // the array only points into them.
    args.push_back(nullptr);
    ::setenv("ZEMO_PRIVATE_DESKTOP", "1", 1);
    ::execv(launcher.c_str(), args.data());
    // Reached only when execv failed, since a successful call does not return.
    std::perror("private-desktop");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
