// Cost of reading the PRIMARY selection three ways, interleaved round by
// round so that machine noise falls on all alike:
//   in-process   a connection and one conversion in this process;
//   warm child   capture_ui_automation() as the client calls it: the child
//                was started at the end of the previous capture and waits;
//   cold(self)   the same with no waiting child: this small program started;
//   child(zemo)  the client program itself (its libraries: Qt, the engine)
//                started in the same child mode, which is what the client pays.
// Usage: capture_bench [ROUNDS] [PATH-TO-zemo]   (DISPLAY must be set and
// PRIMARY owned; the run script arranges both.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <fcntl.h>
#include <unistd.h>

#include "desktop/platform/posix_child.h"
#include "desktop/platform/rules.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/x11_support.h"

using namespace zemo::desktop;
using Clock = std::chrono::steady_clock;

namespace {

std::string in_process() {
  auto d = x11::open_display();
  if (!d) return "";
  Window w = x11::make_transfer_window(d.get());
  auto data = x11::convert_selection(d.get(), w, XA_PRIMARY, x11::atom(d.get(), "UTF8_STRING"),
                                     Clock::now() + std::chrono::seconds(2), CAPTURE_MAX_CHARS * 4);
  if (!data) return "";
  auto t = x11::text_of(d.get(), *data);
  return t ? cut_selection(*t) : "";
}

struct Started {
  std::shared_ptr<posix::Child> child;
  int answer;
};

Started start(const std::string& program) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  posix::SpawnOptions o;
  o.args = {"capture", std::to_string(getpid())};
  o.pass_fd = p[1];
  o.stdin_pipe = true;
  auto child = posix::Child::spawn(program, o);
  close(p[1]);
  return {child, p[0]};
}

std::string ask(Started s) {
  auto child = s.child;
  int p[1] = {s.answer};
  posix::send_message(child->stdin_fd(), std::string(getenv("DISPLAY")) + "\n2000");
  child->close_stdin();
  auto m = posix::receive_message(p[0], Clock::now() + std::chrono::seconds(2), CAPTURE_MAX_CHARS * 4 + 64);
  close(p[0]);
  child->kill_and_reap(std::chrono::milliseconds(300));
  return m ? cut_selection(*m) : "";
}

std::string child_of(const std::string& program) { return ask(start(program)); }

struct Series {
  const char* name;
  std::vector<double> ms;
  void report(double base) const {
    auto v = ms;
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2], p90 = v[v.size() * 9 / 10];
    std::printf("%-13s median %7.2f ms  p90 %7.2f ms  min %7.2f ms  median - in-process %+7.2f ms\n", name, median,
                p90, v.front(), median - base);
  }
  double median() const {
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

template <class F>
double timed(F f, const std::string& expect) {
  auto t0 = Clock::now();
  std::string got = f();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (got != expect) std::fprintf(stderr, "unexpected text: [%s]\n", got.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto s = maybe_run_platform_child(argc, argv)) return *s;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  std::string zemo = argc > 2 ? argv[2] : "";
  std::string expect = in_process();
  if (expect.empty()) {
    std::fprintf(stderr, "capture_bench: PRIMARY holds no text on this display\n");
    return 1;
  }
  Series a{"in-process", {}}, b{"warm child", {}}, c{"cold(self)", {}}, e{"cold(zemo)", {}}, f{"warm(zemo)", {}};
  prepare_capture_child();
  for (int i = 0; i < rounds; ++i) {
    a.ms.push_back(timed(in_process, expect));
    b.ms.push_back(timed([] { return capture_ui_automation(); }, expect));
    c.ms.push_back(timed([&] { return child_of(posix::self_program()); }, expect));
    if (!zemo.empty()) {
      e.ms.push_back(timed([&] { return child_of(zemo); }, expect));
      Started ahead = start(zemo);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      f.ms.push_back(timed([&] { return ask(ahead); }, expect));
    }
    // Let the waiting child finish starting, as it has between two captures.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("%d rounds, text: %zu bytes\n", rounds, expect.size());
  double base = a.median();
  a.report(base);
  b.report(base);
  c.report(base);
  if (!zemo.empty()) {
    e.report(base);
    f.report(base);
  }
  return 0;
}
