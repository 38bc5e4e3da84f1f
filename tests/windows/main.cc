// The Windows tests' entry: the platform's own children first (the capture
// child is this very program), then the inference child stand-in, then the
// helper roles the tests start, then the tests.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/self.h"
#include "desktop/platform/selection.h"
#include "offline/client.h"
#include "support.h"

int main(int argc, char** argv) {
  if (auto status = zemo::desktop::maybe_run_platform_child(argc, argv)) return *status;
  if (argc >= 2 && std::strcmp(argv[1], zemo::kChildModeArgument) == 0)
    return zemo::wintest::run_fake_inference_child(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    // argv is in the ANSI code page; the roles take UTF-8 paths.
    std::vector<std::string> all = zemo::platform::utf8_arguments(argc, argv);
    return zemo::wintest::run_role(all[2], std::vector<std::string>(all.begin() + 3, all.end()));
  }
  testing::InitGoogleTest(&argc, argv);
  if (std::string v = zemo::wintest::wine_version(); !v.empty()) std::cout << "Running under Wine " << v << "\n";
  int status = RUN_ALL_TESTS();
  // A filter that matches nothing must not pass for a run.
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::cerr << "no test matched the filter\n";
    return 1;
  }
  return status;
}
