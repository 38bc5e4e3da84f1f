// zemo-langid: one text per line on standard input, "code<TAB>confidence"
// per line on standard output, from the embedded model.
//   --rank  every class in force, best first: code<TAB>value<TAB>code<TAB>value...
//   --raw   unnormalised scores instead of probabilities
//   --languages a,b,c  restrict the classes
//   --model FILE  a model text from the trainer instead of the embedded one
//   --serve [--port N]  a web query page on 127.0.0.1 instead (langid/serve.h)
#include <charconv>
#include <optional>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "langid/identifier.h"
#include "langid/serve.h"
#include "common/platform/self.h"

namespace {

// The shortest text that reads back as the same double, independent of locale. Such a form needs
// well under 64 characters, so the error code in r is not tested.
std::string number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Returns 2 so that main can end with "return usage()"; status 1 is kept for failures after the
// command line was accepted.
int usage() {
  std::fprintf(stderr,
               "usage: zemo-langid [--rank] [--raw] [--languages CODE,CODE,...] [--model FILE] < lines\n"
               "       zemo-langid --serve [--port N] [--raw] [--languages CODE,CODE,...] [--model FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zemo::platform::binary_standard_streams();
  bool want_rank = false, raw = false, serving = false;
  std::optional<int> port;
  std::optional<std::vector<std::string>> langs;
  std::string model_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rank") {
      want_rank = true;
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--languages" && i + 1 < argc) {
      langs.emplace();
      std::string list = argv[++i], cur;
      // The appended comma ends the last code, so no flush is needed after the loop. Empty pieces
      // are dropped: "en,,de" gives en and de, and "," gives an empty list that still counts as
      // set.
      for (char c : list + ",") {
        if (c == ',') {
          if (!cur.empty()) langs->push_back(cur);
          cur.clear();
        } else {
          cur.push_back(c);
        }
      }
    } else if (a == "--model" && i + 1 < argc) {
      model_path = argv[++i];
    } else if (a == "--serve") {
      serving = true;
    } else if (a == "--port" && i + 1 < argc) {
      const std::string v = argv[++i];
      int n = -1;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      // Comparing r.ptr with the end rejects trailing text such as "80x", which from_chars would
      // otherwise accept as 80. Port 0 passes.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0 || n > 65535) return usage();
      port = n;
    } else {
      return usage();
    }
  }
  // Tested after the loop so that --port and --serve, or --serve and --rank, are judged the same
  // in either order.
  if (port && !serving) return usage();
  if (serving && want_rank) return usage();
  try {
    auto id = model_path.empty() ? zemo::langid::LanguageIdentifier::from_modelstring(zemo::langid::model(), !raw)
                                 : zemo::langid::LanguageIdentifier::from_modelpath(model_path, !raw);
    if (langs) id.set_languages(langs);
    if (serving) {
      zemo::langid::ServeOptions o;
      if (port) o.port = *port;
      return zemo::langid::serve(id, o);
    }
    std::ios::sync_with_stdio(false);
    std::string line, out;
    while (std::getline(std::cin, line)) {
      // getline removes only the line feed, so CRLF input would otherwise leave a carriage return
      // in the text being classified.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.clear();
      if (want_rank) {
        bool first = true;
        for (const auto& [code, value] : id.rank(line)) {
          if (!first) out += '\t';
          first = false;
          out += code + '\t' + number(value);
        }
      } else {
        const auto [code, value] = id.classify(line);
        out = code + '\t' + number(value);
      }
      out += '\n';
      std::cout << out;
    }
    // Output may still be buffered; flushing first lets a failed write show in the stream state
    // and so in the exit status.
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zemo-langid: %s\n", e.what());
    return 1;
  }
}
