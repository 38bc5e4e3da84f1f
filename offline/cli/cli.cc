/*
 * Turns a command line into one engine operation, one of two modes or a usage message, and the
 * outcome into an exit status. run_cli converts the arguments to UTF-8; parse then fills an
 * Options or throws HelpRequest or UsageError, which end the run before an engine exists.
 * Otherwise a mode takes over, or run_command opens the engine on the chosen root, collects one
 * Json result and prints it. The table in commands() drives parsing and help, but the branches of
 * run_command and the list inside usage() repeat its names, so a new command has to be added in
 * all three.
 */
#include "offline/cli/cli.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/json_write.h"
#include "common/platform/self.h"
#include "common/utf8.h"
#include "offline/catalog.h"
#include "offline/engine.h"
#include "offline/manager/manager.h"
#include "offline/planner.h"
#include "offline/worker.h"

namespace zemo::cli {

namespace {

using json::Json;

constexpr const char* kDescription = "Zemo offline translation";
constexpr const char* kNoCommand = "请选择操作，或使用 --worker / --models";

// A malformed command line: usage text and message on standard error,
// status 2.
class UsageError : public std::runtime_error {
 public:
  UsageError(std::string command, const std::string& message)
      : std::runtime_error(message), command_(std::move(command)) {}
  const std::string& command() const { return command_; }

 private:
  // Empty when the fault lies before or in the command word; usage() then prints the general
  // synopsis instead of one command's.
  std::string command_;
};

// Help requested: usage on standard output, status 0.
struct HelpRequest {
  // Empty for help asked before a command, which selects the general help text.
  std::string command;
};

struct CommandSpec {
  const char* name;
  // All required, in this order. Keep the names to lower-case ASCII letters, since
  // command_synopsis upper-cases them by plain arithmetic.
  std::vector<const char*> positionals;
  bool sha256_option;
  const char* help;
};

const std::vector<CommandSpec>& commands() {
  // Built once and kept until exit: find_command hands out pointers into this vector, so it must
  // not change afterwards.
  static const std::vector<CommandSpec> specs = {
      {"list", {}, false, "list the installed language pairs"},
      {"catalog", {}, false, "show the package index"},
      {"install", {"path"}, true, "install a package archive (.argosmodel)"},
      {"download", {"source", "target"}, false, "download the packages a language pair needs"},
      {"remove", {"source", "target"}, false, "remove an installed language pair"},
      {"translate", {"source", "target"}, false, "translate standard input"},
  };
  return specs;
}

// Exact match only. An empty name matches nothing, and usage() and help() rely on that null to
// choose their general text.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

std::string command_synopsis(const CommandSpec& c) {
  std::string s = c.name;
  if (c.sha256_option) s += " [--sha256 HEX]";
  for (const char* p : c.positionals) {
    std::string up(p);
    for (auto& ch : up) ch = static_cast<char>(ch - 'a' + 'A');
    s += " " + up;
  }
  return s;
}

std::string usage(const std::string& prog, const std::string& command) {
  if (const CommandSpec* c = find_command(command))
    return "usage: " + prog + " [--root DIR] " + command_synopsis(*c) + "\n";
  return "usage: " + prog + " [-h] [--root DIR] [--worker] [--models] {list,catalog,install,download,remove,translate} ...\n";
}

std::string help(const std::string& prog, const std::string& command) {
  std::string s = usage(prog, command) + "\n";
  if (const CommandSpec* c = find_command(command)) {
    s += std::string(c->help) + "\n";
    if (c->sha256_option) s += "\noptions:\n  --sha256 HEX  expected SHA-256 digest of the archive (either case)\n";
    return s;
  }
  s += std::string(kDescription) + "\n\n";
  s +=
      "options:\n"
      "  -h, --help    show this help and exit\n"
      "  --root DIR    package store root (default: the per-user store)\n"
      "  --worker      run the JSON-lines worker on standard input and output\n"
      "  --models      open the language-package manager window\n"
      "\ncommands:\n";
  for (const auto& c : commands()) {
    std::string syn = command_synopsis(c);
    // Pads the synopsis to column 30: "list" gets 26 spaces, "install [--sha256 HEX] PATH" (27
    // characters) gets 3. The size test keeps the unsigned subtraction from wrapping for a longer
    // one, which gets a single space.
    s += "  " + syn + std::string(syn.size() < 30 ? 30 - syn.size() : 1, ' ') + c.help + "\n";
  }
  return s;
}

std::string program_name(int argc, char** argv) {
  std::string prog = argc > 0 && argv[0] && *argv[0] ? std::string(argv[0]) : "zemo-offline";
  if (auto slash = prog.find_last_of("/\\"); slash != std::string::npos) prog = prog.substr(slash + 1);
  return prog;
}

std::filesystem::path utf8_path(const std::string& s) {
  // A char8_t string is read as UTF-8 on every platform; a plain char string would be taken in the
  // native narrow encoding, on Windows a code page.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// Works in two passes split at the command word: global options are recognised only before it, so
// a --root after the command is reported as unrecognized.
Options parse(int argc, char** argv) {
  Options o;
  o.program = program_name(argc, argv);

  int i = 1;
  // Global options come before the command.
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    // Ends the global options; the next word is taken as the command even if it starts with a
    // dash.
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "-h" || a == "--help") throw HelpRequest{};
    if (a == "--worker") {
      o.worker = true;
    } else if (a == "--models") {
      o.models = true;
    } else if (a == "--root") {
      if (i + 1 >= argc) throw UsageError("", "argument --root: expected one argument");
      o.root = argv[++i];
    } else if (a.starts_with("--root=")) {
      // 7 is the length of "--root=". An empty value still sets the root, unlike leaving the
      // option out.
      o.root = std::string(a.substr(7));
    } else {
      throw UsageError("", "unrecognized arguments: " + std::string(a));
    }
  }
  // No command is not an error yet: run_cli accepts it when a mode was given.
  if (i >= argc) return o;

  const CommandSpec* spec = find_command(argv[i]);
  if (!spec) throw UsageError("", "argument command: invalid choice: '" + std::string(argv[i]) + "'");
  o.command = spec->name;
  ++i;

  bool options_done = false;
  // Collected instead of refused at once, so a later -h still wins and missing arguments are
  // reported first: "download en --bogus" complains about target, not --bogus.
  std::vector<std::string> extra;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    // A lone "-" counts as a positional, as does any word after "--", so a path starting with a
    // dash can still be passed.
    if (!options_done && a.size() >= 2 && a[0] == '-') {
      if (a == "-h" || a == "--help") throw HelpRequest{o.command};
      if (spec->sha256_option && a == "--sha256") {
        if (i + 1 >= argc) throw UsageError(o.command, "argument --sha256: expected one argument");
        o.sha256 = argv[++i];
        continue;
      }
      if (spec->sha256_option && a.starts_with("--sha256=")) {
        o.sha256 = std::string(a.substr(9));
        continue;
      }
      extra.emplace_back(a);
      continue;
    }
    if (o.args.size() < spec->positionals.size()) o.args.emplace_back(a);
    else extra.emplace_back(a);
  }
  if (o.args.size() < spec->positionals.size()) {
    std::string missing;
    for (std::size_t k = o.args.size(); k < spec->positionals.size(); ++k)
      missing += (missing.empty() ? "" : ", ") + std::string(spec->positionals[k]);
    throw UsageError(o.command, "the following arguments are required: " + missing);
  }
  if (!extra.empty()) {
    std::string list;
    for (const auto& e : extra) list += (list.empty() ? "" : " ") + e;
    throw UsageError(o.command, "unrecognized arguments: " + list);
  }
  return o;
}

std::string read_all_stdin() {
  std::string text;
  char buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    text.append(buf, n);
    // A short read means end of input or an error, and ferror tells them apart. Input of exactly
    // 65536 bytes takes a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
      break;
    }
  }
  return text;
}

// ---- the commands --------------------------------------------------------
// Each command computes its whole result before anything is written, so a
// failure never leaves a partial result on standard output.

Json cmd_list(ZemoEngine& engine, const Options&) {
  // Starts as an array so that an empty store prints [] and not null.
  Json out = Json::array();
  for (const auto& p : engine.installed_pairs()) out.push_back(to_json(p));
  return out;
}

Json cmd_catalog(ZemoEngine&, const Options&) { return catalog(); }

Json cmd_install(ZemoEngine& engine, const Options& o) {
  // at(0) cannot fail here: parse refuses a command with too few positionals.
  return to_json(engine.install_package(utf8_path(o.args.at(0)), o.sha256));
}

Json cmd_download(ZemoEngine& engine, const Options& o) {
  return to_json(download_pair(engine, o.args.at(0), o.args.at(1)));
}

Json cmd_remove(ZemoEngine& engine, const Options& o) {
  engine.remove_package(o.args.at(0), o.args.at(1));
  // The arguments as typed, not normalised.
  Json out = Json::object();
  out["removed"] = Json::array({o.args.at(0), o.args.at(1)});
  return out;
}

Json cmd_translate(ZemoEngine& engine, const Options& o) {
  // No detection here: "auto" (or any refused code) fails whatever the input.
  code(o.args.at(0));
  code(o.args.at(1));
  // Read only after both codes were checked, so a refused code fails without waiting for input.
  std::string text = read_all_stdin();
  utf8::require_valid(text);
  Json out = Json::object();
  out["translation"] = engine.translate(text, o.args.at(0), o.args.at(1));
  return out;
}

// ---- the modes -----------------------------------------------------------

int run_worker_mode(const Options& o) {
  return worker(o.root ? std::optional<std::filesystem::path>(utf8_path(*o.root)) : std::nullopt);
}

int run_models_mode(const Options& o) {
  return manager::main(o.root ? std::optional<std::filesystem::path>(utf8_path(*o.root)) : std::nullopt, o.program);
}

int run_command(const Options& o) {
  ZemoEngine engine(o.root ? std::optional<std::filesystem::path>(utf8_path(*o.root)) : std::nullopt);
  Json result;
  // These names must match the table in commands(); an entry without a branch here ends in the
  // logic_error below.
  if (o.command == "list") result = cmd_list(engine, o);
  else if (o.command == "catalog") result = cmd_catalog(engine, o);
  else if (o.command == "install") result = cmd_install(engine, o);
  else if (o.command == "download") result = cmd_download(engine, o);
  else if (o.command == "remove") result = cmd_remove(engine, o);
  else if (o.command == "translate") result = cmd_translate(engine, o);
  else throw std::logic_error("unknown command " + o.command);
  std::string text = json::dump_indented(result) + "\n";
  // stdout may be buffered, so a full disk can show up only at the flush; checking both keeps lost
  // output from ending with status 0.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw std::runtime_error("cannot write standard output");
  return 0;
}

}  // namespace

// Returns 0 for success or help, 2 for a malformed command line and 1 for a later failure; a mode
// returns its own status.
int run_cli(int argc, char** argv) {
  // Windows hands argv over in the ANSI code page, which cannot hold every
  // path (a Chinese user name); everything below reads UTF-8.
  std::vector<std::string> utf8 = platform::utf8_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  // These pointers refer into the strings of utf8, which must stay unchanged and alive as long as
  // argv is used.
  for (auto& a : utf8) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  argv = utf8_argv.data();
  Options o;
  // Worked out separately from o.program because o stays unfilled when parse throws, and both
  // handlers need the name.
  const std::string prog = program_name(argc, argv);
  try {
    o = parse(argc, argv);
    if (!o.worker && !o.models && o.command.empty()) throw UsageError("", kNoCommand);
  } catch (const HelpRequest& h) {
    std::string text = help(prog, h.command);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const UsageError& e) {
    // For "download en" this gives the synopsis of download, then "error: the following arguments
    // are required: target" after the program name.
    std::string text = usage(prog, e.command()) + prog + ": error: " + e.what() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }

  // Every failure from here on is the message alone, status 1.
  try {
    // A mode wins over a command given at the same time.
    if (o.worker) return run_worker_mode(o);
    if (o.models) return run_models_mode(o);
    return run_command(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown error\n");
  }
  return 1;
}

}  // namespace zemo::cli
