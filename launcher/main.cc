// The desktop program's entry: child starts first (no window in a child),
// then the self-check option, then the client itself.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/platform/self.h"
#include "desktop/ocr/recognition.h"
#include "desktop/platform/instance.h"
#include "desktop/platform/selection.h"
#include "desktop/ui/app.h"
#include "desktop/ui/integrations.h"
#include "desktop/ui/selftest.h"
#include "launcher/desktop_entry.h"
#include "offline/client.h"
#include "offline/engine.h"

namespace {

constexpr const char* kUsage = "usage: zemo --self-test REPORT [--model-root DIR] [--screenshots DIR]\n";

struct SelfTestArgs {
  std::string report;
  std::string model_root;
  std::string screenshots;
};

// Parses the self-check's options; nullopt (after the usage message) on any
// other argument or a missing value.
std::optional<SelfTestArgs> parse_self_test(int argc, char** argv) {
  SelfTestArgs a;
  bool have_report = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string* slot = nullptr;
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--self-test") {
      slot = &a.report;
      have_report = true;
    } else if (name == "--model-root") {
      slot = &a.model_root;
    } else if (name == "--screenshots") {
      slot = &a.screenshots;
    } else {
      std::cerr << kUsage << "zemo: error: unrecognized arguments: " << arg << "\n";
      return std::nullopt;
    }
    if (inline_value) {
      *slot = *inline_value;
    } else if (i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) {
      *slot = argv[++i];
    } else {
      std::cerr << kUsage << "zemo: error: argument " << name << ": expected one argument\n";
      return std::nullopt;
    }
  }
  if (!have_report) {
    std::cerr << kUsage << "zemo: error: the following arguments are required: --self-test\n";
    return std::nullopt;
  }
  return a;
}

int run_client(const std::vector<std::string>& args, int argc, char** argv) {
  using namespace zemo::desktop;
  bool background = false;
  for (const auto& a : args)
    if (a == "--background") background = true;

  std::unique_ptr<InstanceLock> lock = acquire_single_instance(data_dir());
  if (!lock) {
    post_to_running_instance(!background);
    return 0;
  }
  enable_dpi_awareness();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zemo"));
  QApplication::setQuitOnLastWindowClosed(false);

  auto* root = new MainWindow;
  std::unique_ptr<zemo::ZemoEngine> engine;
  AppOptions options;
  try {
    engine = std::make_unique<zemo::ZemoEngine>();
  } catch (const std::exception& e) {
    options.engine_error = e.what();
  }
  options.start_hidden = background;
  options.integrations = platform_integrations();
  auto* client = new ZemoApp(root, engine.get(), std::move(options));
  client->set_mutex(std::move(lock));
  client->on_exit = [root] {
    root->deleteLater();
    QCoreApplication::quit();
  };
  app.exec();
  // A job still running on a pool thread may use the engine; the process
  // then ends without tearing down what it uses.
  if (!client->wait_for_workers(std::chrono::milliseconds(1500))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  delete client;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Child starts of our own program: the inference worker, the recogniser, the platform's helpers.
  if (int status = zemo::run_inference_child_if_requested(argc, argv); status >= 0) return status;
  if (int status = zemo::desktop::run_recognition_child_if_requested(argc, argv); status >= 0) return status;
  if (auto status = zemo::desktop::maybe_run_platform_child(argc, argv)) return *status;

  // Windows hands argv over in the ANSI code page, which cannot hold every
  // path (a Chinese user name); from here on it is UTF-8.
  std::vector<std::string> utf8 = zemo::platform::utf8_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& a : utf8) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  argv = utf8_argv.data();

  // 2. The self-check.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--self-test") == 0 || std::strncmp(argv[i], "--self-test=", 12) == 0) {
      auto parsed = parse_self_test(argc, argv);
      if (!parsed) return 2;
      int qargc = 1;
      QApplication app(qargc, argv);
      QApplication::setQuitOnLastWindowClosed(false);
      try {
        auto path = [](const std::string& v) {
          return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(v.data()), v.size()));
        };
        auto opt = [&](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::filesystem::path>(path(v)); };
        return zemo::desktop::selftest::run(path(parsed->report), opt(parsed->model_root), opt(parsed->screenshots));
      } catch (const std::exception& e) {
        std::cerr << "zemo: " << e.what() << "\n";
        return 1;
      }
    }
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "--install-desktop-entry") return zemo::launcher::install_desktop_entry();

  // 3. The client.
  return run_client(args, argc, argv);
}
