// Build-time helper: turns the committed model text into a C source that
// carries it as data, so the program needs no model file beside it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL_TEXT OUTPUT.c\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out = "/* Generated from the committed model text; do not edit. */\n"
                    "const char zemo_langid_model_text[] =\n";
  std::string piece;
  auto flush = [&] {
    out += "\"" + piece + "\"\n";
    piece.clear();
  };
  for (unsigned char c : text) {
    if (c == '\n') {
      piece += "\\n";
    } else if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      piece += buf;
    } else {
      piece.push_back(static_cast<char>(c));
    }
    if (piece.size() >= 100) flush();
  }
  flush();
  out += ";\nconst unsigned long zemo_langid_model_size = " + std::to_string(text.size()) + "UL;\n";
  std::ofstream o(argv[2], std::ios::binary);
  o << out;
  return o ? 0 : 1;
}
