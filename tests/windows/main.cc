// The Windows tests' entry: the platform's own children first (the capture
// child is this very program), then the inference child stand-in, then the
// helper roles the tests start, then the tests.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/platform/selection.h"
#include "offline/client.h"
#include "support.h"

int main(int argc, char** argv) {
  if (auto status = zemo::desktop::maybe_run_platform_child(argc, argv)) return *status;
  if (argc >= 2 && std::strcmp(argv[1], zemo::kChildModeArgument) == 0)
    return zemo::wintest::run_fake_inference_child(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    std::vector<std::string> args;
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
    return zemo::wintest::run_role(argv[2], args);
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
