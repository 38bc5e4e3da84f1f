// The platform tests' entry: the platform's own child starts first (the
// capture, speech and clipboard children are this very program), then the
// helper programs the tests drive, then the tests.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after the test framework.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include "desktop/platform/autostart.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/keystore.h"
#include "desktop/platform/selection.h"

extern char** environ;

namespace {

// A window that takes the focus and, for every Ctrl+C it receives, reports
// "copy" and runs `command` (as a program's copy would change the clipboard).
int run_target(const std::string& title, const std::string& command) {
  std::signal(SIGCHLD, SIG_IGN);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 200, 200, 400, 120, 1, BlackPixel(d, 0), WhitePixel(d, 0));
  XStoreName(d, w, title.c_str());
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapRaised(d, w);
  XFlush(d);
  std::printf("ready %lu\n", w);
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != KeyPress) continue;
    KeySym ks = XLookupKeysym(&ev.xkey, 0);
    if (ks != XK_c || !(ev.xkey.state & ControlMask)) continue;
    if (!command.empty()) {
      std::string c = command;
      char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), c.data(), nullptr};
      pid_t pid;
      posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
    }
    std::printf("copy\n");
    std::fflush(stdout);
  }
}

// Owns PRIMARY and never answers a request, until its standard input closes.
int run_mute_owner() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XA_PRIMARY, w, CurrentTime);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    poll(fds, 2, 1000);
    if (fds[0].revents) return 0;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
  }
}

// Leaves a selection without owner.
int run_clear(const char* selection) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetSelectionOwner(d, XInternAtom(d, selection, False), None, CurrentTime);
  XCloseDisplay(d);
  return 0;
}

// Prints the owner of a selection (0 for none).
int run_owner(const char* selection) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  std::printf("%lu\n", XGetSelectionOwner(d, XInternAtom(d, selection, False)));
  XCloseDisplay(d);
  return 0;
}

// Holds a hotkey as another program would, until standard input closes.
int run_hotkey_holder(const std::string& choice) {
  zemo::desktop::GlobalHotkey h([] {}, zemo::desktop::DEFAULT_HOTKEY_ID, choice);
  bool ok = h.start();
  std::printf("%s\n", ok ? "ok" : h.error().value_or("?").c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = zemo::desktop::maybe_run_platform_child(argc, argv)) return *status;
  if (argc >= 2 && std::strcmp(argv[1], "--test-target") == 0)
    return run_target(argc >= 3 ? argv[2] : "zemo-test-target", argc >= 4 ? argv[3] : "");
  if (argc >= 2 && std::strcmp(argv[1], "--test-mute-owner") == 0) return run_mute_owner();
  if (argc >= 3 && std::strcmp(argv[1], "--test-clear") == 0) return run_clear(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--test-owner") == 0) return run_owner(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--test-hotkey-holder") == 0) return run_hotkey_holder(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--test-autostart") == 0) {
    std::string what = argv[2];
    if (what == "state") {
      std::printf("%s\n", zemo::desktop::autostart::enabled() ? "on" : "off");
    } else {
      auto msg = zemo::desktop::autostart::set_enabled(what == "on");
      std::printf("%s\n", msg ? msg->c_str() : "ok");
    }
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--test-keystore") == 0) {
    zemo::desktop::KeyStore store;
    std::string what = argv[2];
    try {
      if (what == "read") std::printf("[%s]\n", store.read(argv[3]).c_str());
      if (what == "save") {
        store.save(argv[3], argc >= 5 ? argv[4] : "");
        std::printf("saved\n");
      }
    } catch (const std::exception& e) {
      std::printf("error: %s\n", e.what());
    }
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
