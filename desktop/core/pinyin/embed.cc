// Build-time generator: turns the committed compact pinyin.dat into C++
// arrays (syllable table, character readings, phrase trie), so the library
// needs no parsing and no file at run time.
//
// Usage: zemo_pinyin_embed pinyin.dat out.cc
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"

namespace {

struct Node {
  std::map<char32_t, int> children;
  std::vector<uint16_t> reading;  // empty: no phrase ends here
  int sources = 0;
};

std::vector<std::string> syllables;
std::unordered_map<std::string, uint16_t> syllable_ids;

uint16_t syllable_id(const std::string& s) {
  auto it = syllable_ids.find(s);
  if (it != syllable_ids.end()) return it->second;
  uint16_t id = static_cast<uint16_t>(syllables.size());
  syllables.push_back(s);
  syllable_ids.emplace(s, id);
  return id;
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void fail(const std::string& what, int line) {
  std::cerr << "pinyin.dat:" << line << ": " << what << "\n";
  std::exit(1);
}

template <typename T>
void write_array(std::ostream& out, const char* type, const char* name, const std::vector<T>& v) {
  out << "extern const " << type << " " << name << "[] = {";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<uint64_t>(v[i]) << ",";
  }
  if (v.empty()) out << "0";
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zemo_pinyin_embed pinyin.dat out.cc\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::map<char32_t, std::vector<uint16_t>> chars;
  std::vector<Node> nodes(1);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (!zemo::utf8::valid(line)) fail("invalid UTF-8", number);
    std::size_t space = line.find(' ');
    if (space == std::string::npos) fail("no space", number);
    std::u32string key = zemo::utf8::decode(line.substr(0, space));
    std::string rest = line.substr(space + 1);
    if (key.size() == 1) {
      std::vector<uint16_t>& list = chars[key[0]];
      std::stringstream ss(rest);
      std::string r;
      while (std::getline(ss, r, ',')) list.push_back(syllable_id(r));
      continue;
    }
    std::size_t space2 = rest.rfind(' ');
    if (space2 == std::string::npos) fail("no sources", number);
    std::string codes = rest.substr(0, space2);
    int sources = digit(rest[space2 + 1]);
    std::vector<uint16_t> reading;
    std::size_t k = 0;
    for (std::size_t i = 0; i < codes.size();) {
      if (k >= key.size()) fail("too many codes", number);
      if (codes[i] == '(') {
        std::size_t close = codes.find(')', i);
        if (close == std::string::npos) fail("unclosed (", number);
        reading.push_back(syllable_id(codes.substr(i + 1, close - i - 1)));
        i = close + 1;
      } else {
        int d = digit(codes[i]);
        auto it = chars.find(key[k]);
        if (d < 0 || it == chars.end() || d >= static_cast<int>(it->second.size())) fail("bad code", number);
        reading.push_back(it->second[d]);
        ++i;
      }
      ++k;
    }
    if (reading.size() != key.size()) fail("codes do not match the phrase", number);
    int n = 0;
    for (char32_t c : key) {
      auto it = nodes[n].children.find(c);
      if (it == nodes[n].children.end()) {
        nodes.push_back({});
        int id = static_cast<int>(nodes.size()) - 1;
        nodes[n].children.emplace(c, id);
        n = id;
      } else {
        n = it->second;
      }
    }
    nodes[n].reading = reading;
    nodes[n].sources = sources;
  }

  // Syllables: one NUL-separated pool with offsets.
  std::string pool;
  std::vector<uint32_t> syllable_offsets;
  for (const std::string& s : syllables) {
    syllable_offsets.push_back(static_cast<uint32_t>(pool.size()));
    pool += s;
    pool.push_back('\0');
  }
  syllable_offsets.push_back(static_cast<uint32_t>(pool.size()));

  std::vector<uint32_t> char_cps, char_first;
  std::vector<uint16_t> char_readings;
  for (const auto& [cp, list] : chars) {
    char_cps.push_back(cp);
    char_first.push_back(static_cast<uint32_t>(char_readings.size()));
    char_readings.insert(char_readings.end(), list.begin(), list.end());
  }
  char_first.push_back(static_cast<uint32_t>(char_readings.size()));

  // Trie in breadth-first order: the children of node i are the nodes
  // [first_child[i], first_child[i+1]), sorted by code point.
  std::vector<int> order{0};
  std::vector<uint32_t> node_cp{0}, first_child, reading_at;
  std::vector<uint8_t> node_sources;
  std::vector<uint16_t> phrase_readings;
  uint32_t next_id = 1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Node& n = nodes[order[i]];
    first_child.push_back(next_id);
    for (const auto& [cp, child] : n.children) {
      order.push_back(child);
      node_cp.push_back(cp);
      ++next_id;
    }
    if (n.reading.empty()) {
      reading_at.push_back(UINT32_MAX);
    } else {
      reading_at.push_back(static_cast<uint32_t>(phrase_readings.size()));
      phrase_readings.insert(phrase_readings.end(), n.reading.begin(), n.reading.end());
    }
    node_sources.push_back(static_cast<uint8_t>(n.sources));
  }
  first_child.push_back(next_id);

  std::ofstream out(argv[2], std::ios::binary);
  out << "// Generated by zemo_pinyin_embed from desktop/core/pinyin/pinyin.dat. Do not edit.\n"
         "#include <cstdint>\n"
         "namespace zemo::desktop::pinyin_data {\n";
  out << "extern const char kSyllablePool[] = {";
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<int>(static_cast<signed char>(pool[i])) << ",";
  }
  out << "0\n};\n";
  write_array(out, "uint32_t", "kSyllableOffsets", syllable_offsets);
  out << "extern const uint32_t kSyllableCount = " << syllables.size() << ";\n";
  write_array(out, "uint32_t", "kCharCps", char_cps);
  write_array(out, "uint32_t", "kCharFirst", char_first);
  write_array(out, "uint16_t", "kCharReadings", char_readings);
  out << "extern const uint32_t kCharCount = " << char_cps.size() << ";\n";
  write_array(out, "uint32_t", "kNodeCp", node_cp);
  write_array(out, "uint32_t", "kNodeFirstChild", first_child);
  write_array(out, "uint32_t", "kNodeReading", reading_at);
  write_array(out, "uint8_t", "kNodeSources", node_sources);
  write_array(out, "uint16_t", "kPhraseReadings", phrase_readings);
  out << "extern const uint32_t kNodeCount = " << node_cp.size() << ";\n";
  out << "}  // namespace zemo::desktop::pinyin_data\n";
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cerr << "pinyin data: " << syllables.size() << " syllables, " << char_cps.size() << " characters, "
            << node_cp.size() << " trie nodes\n";
  return 0;
}
