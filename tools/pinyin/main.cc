// zemo-pinyin: one text per line on standard input, its reading per line on
// standard output. --alternatives appends a tab and the alternatives joined
// by " / "; --numbers writes numbered tones (yin2 hang2) instead of marks.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/utf8.h"
#include "desktop/core/pinyin.h"
#include "desktop/core/reading.h"

namespace {

// The reading with numbered tones: the items of the same conversion that
// make() joins, numbering only the syllables (English words stay as written).
std::string numbered(const std::string& text) {
  std::string out;
  for (const auto& item : zemo::desktop::pinyin::convert(zemo::desktop::to_simplified(text))) {
    std::string_view taken = zemo::utf8::strip(item.has_pinyin() ? item.readings.front() : item.text);
    if (taken.empty()) continue;
    if (!out.empty()) out += ' ';
    out += item.has_pinyin() ? zemo::desktop::pinyin::to_numbered(taken) : std::string(taken);
  }
  return out.empty() ? text : out;
}

}  // namespace

int main(int argc, char** argv) {
  bool alternatives = false, numbers = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--alternatives") {
      alternatives = true;
    } else if (a == "--numbers") {
      numbers = true;
    } else {
      std::cerr << "usage: zemo-pinyin [--alternatives] [--numbers] < texts\n";
      return 2;
    }
  }
  std::ios::sync_with_stdio(false);
  std::string line, out;
  long number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!zemo::utf8::valid(line)) {
      std::cerr << "zemo-pinyin: line " << number << ": 输入不是有效的 UTF-8 文本。\n";
      out += '\n';
      continue;
    }
    if (!line.empty()) {
      try {
        zemo::desktop::ChineseReading r = zemo::desktop::make(line);
        out += numbers ? numbered(line) : r.pinyin();
        if (alternatives) {
          out += '\t';
          for (std::size_t k = 0; k < r.alternatives().size(); ++k) {
            if (k) out += " / ";
            out += numbers ? zemo::desktop::pinyin::to_numbered(r.alternatives()[k]) : r.alternatives()[k];
          }
        }
      } catch (const std::exception& e) {
        std::cerr << "zemo-pinyin: line " << number << ": " << e.what() << "\n";
      }
    }
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}
