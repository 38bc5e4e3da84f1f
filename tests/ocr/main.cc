// The recognition tests' entry: the recognition child is this very program;
// otherwise a window-less Qt (for drawing text) and the tests.
#include <QGuiApplication>

#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/ocr/recognition.h"

int main(int argc, char** argv) {
  if (int status = zemo::desktop::run_recognition_child_if_requested(argc, argv); status >= 0) return status;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
