// The client's tests run on a private desktop of their own: a run outside
// one re-executes itself under tests/support/private-desktop. The binary
// also serves as the inference child of the clients it builds.
#include <gtest/gtest.h>

#include <QApplication>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/platform/selection.h"
#include "offline/client.h"

int main(int argc, char** argv) {
  if (int status = zemo::run_inference_child_if_requested(argc, argv); status >= 0) return status;
  if (auto status = zemo::desktop::maybe_run_platform_child(argc, argv)) return *status;
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing && std::getenv("ZEMO_PRIVATE_DESKTOP") == nullptr) {
    std::vector<char*> args;
    std::string launcher = std::string(ZEMO_SOURCE_DIR) + "/tests/support/private-desktop";
    args.push_back(launcher.data());
    std::string keyring = "--keyring", dashes = "--";
    args.push_back(keyring.data());
    args.push_back(dashes.data());
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("ZEMO_PRIVATE_DESKTOP", "1", 1);
    ::execv(launcher.c_str(), args.data());
    perror("private-desktop");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
