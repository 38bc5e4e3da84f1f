// to_simplified skips OpenCC for texts it would leave unchanged; these pin
// that the result is still exactly OpenCC's own.
#include <gtest/gtest.h>
#include <opencc/opencc.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "desktop/core/reading.h"

using namespace zemo::desktop;

namespace {

// OpenCC through its C interface, on the same configuration to_simplified opens.
class Reference {
 public:
  // The first candidate that exists and opens wins, with the directory from the environment ahead
  // of the system ones. If none does, handle_ stays null and the tests skip themselves.
  Reference() {
    std::vector<std::string> candidates;
    if (const char* dir = std::getenv("ZEMO_OPENCC_DIR")) candidates.push_back(std::string(dir) + "/t2s.json");
    candidates.push_back("/usr/share/opencc/t2s.json");
    candidates.push_back("/usr/local/share/opencc/t2s.json");
    for (const std::string& path : candidates) {
      if (!std::ifstream(path)) continue;
      opencc_t h = opencc_open(path.c_str());
      // opencc_open reports failure as -1 cast to the handle type, not as null. Storing that value
      // would make available() true and hand a bad handle to the destructor.
      if (h != reinterpret_cast<opencc_t>(-1)) {
        handle_ = h;
        break;
      }
    }
  }
  ~Reference() {
    if (handle_) opencc_close(handle_);
  }
  bool available() const { return handle_ != nullptr; }
  std::string operator()(const std::string& text) const {
    // Call this only when available() is true. The returned buffer belongs to the caller and is
    // freed after the copy; a null result turns into a marker text, because std::string must not
    // be built from null.
    char* r = opencc_convert_utf8(handle_, text.data(), text.size());
    std::string out = r ? r : "<failed>";
    if (r) opencc_convert_utf8_free(r);
    return out;
  }

 private:
  opencc_t handle_ = nullptr;
};

}  // namespace

TEST(Simplified, EveryCodePointAloneAsOpenccGivesIt) {
  Reference cc;
  if (!cc.available()) GTEST_SKIP() << "OpenCC's t2s configuration is not installed";
  // The first block starts at 0x01, which keeps NUL out of the C interface.
  const std::pair<char32_t, char32_t> blocks[] = {
      {0x01, 0x2FF},    {0x2000, 0x206F}, {0x2E80, 0x2FDF}, {0x3000, 0x303F}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFFEF}, {0x20000, 0x323AF},
  };
  int changed = 0, wrong = 0;
  for (auto [lo, hi] : blocks) {
    for (char32_t c = lo; c <= hi; ++c) {
      std::string s = zemo::utf8::encode(c);
      std::string want = cc(s);
      if (want != s) ++changed;
      // wrong counts every mismatch, but only the first ten are printed. The eleventh raises it to
      // 11 without a message, and the check after the loops reports the total.
      if (to_simplified(s) != want && ++wrong <= 10) ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(changed, 2000);  // the dictionaries really were loaded
}

TEST(Simplified, TextsAsOpenccGivesThem) {
  Reference cc;
  if (!cc.available()) GTEST_SKIP() << "OpenCC's t2s configuration is not installed";
  std::vector<std::string> texts = {
      "銀行", "银行", "我們還是朋友", "我们还是朋友", "银行 abc 銀行", "Hello, world!",
      // characters OpenCC keeps alone but changes within phrases
      "答覆", "答复", "反反覆覆", "沈默", "沈先生", "瞭解", "一目瞭然", "藉口", "衹得", "牴牾", "重覆性",
      "他沈默了很久，然後說：「我不瞭解。」", "请回覆邮件", "這是一個藉口，我们不接受",
      "\U00020000銀\U0002A6A5行", "😀 emoji 與 漢字", "全角ＡＢＣ１２３，。！", std::string("a\0b藉口", 10),
      std::string("答\0覆", 7), std::string("银行\0abc", 9),
  };
  std::ifstream words(std::string(READING_TEST_DIR) + "/core_words.tsv");
  std::string line, all;
  while (std::getline(words, line)) {
    // Only the first tab-separated column is used. A line without a tab is taken whole, since find
    // then gives npos.
    if (line.empty() || line[0] == '#') continue;
    std::string word = line.substr(0, line.find('\t'));
    texts.push_back(word);
    all += word + "，";
  }
  // All words once more as a single long text, where each has neighbours, set apart by a
  // full-width comma.
  texts.push_back(all);
  // A word list that cannot be opened just yields no lines. The texts written out above are far
  // fewer than 100, so this fails instead of letting the test pass without the list.
  ASSERT_GT(texts.size(), 100u);
  for (const std::string& t : texts) EXPECT_EQ(to_simplified(t), cc(t)) << t;
}
