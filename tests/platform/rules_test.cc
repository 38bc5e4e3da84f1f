// The platform-neutral rules the integrations share.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/rules.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/watcher.h"

namespace zemo::desktop {
namespace {

TEST(PlatformRules, SelectionIsRepairedCutToCodePointsAndTrimmed) {
  EXPECT_EQ(cut_selection("  The book is on the table.\n"), "The book is on the table.");
  EXPECT_EQ(cut_selection("line one\nline two"), "line one\nline two");
  // Each invalid byte becomes one U+FFFD.
  EXPECT_EQ(cut_selection("ab\xff\xfe" "cd"), "ab\xEF\xBF\xBD\xEF\xBF\xBD" "cd");
  // The cut counts code points, not bytes, and trimming follows the cut.
  std::string han;
  // Three bytes per character make 21000 bytes here; a cut counted in bytes would keep only about
  // a third of the characters allowed.
  for (int i = 0; i < 7000; ++i) han += "\xE4\xB8\xAD";  // 中
  EXPECT_EQ(utf8::length(cut_selection(han)), CAPTURE_MAX_CHARS);
  // With a limit of 6000 the cut keeps the letters and one space, which only a trim done after the
  // cut removes.
  std::string spaced = std::string(5999, 'a') + "  tail";
  EXPECT_EQ(cut_selection(spaced), std::string(5999, 'a'));
}

TEST(PlatformRules, SpeechLanguagesNormalise) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"en", "en"}, {"zt", "zh"}, {"zh-Hans", "zh"}, {"zh-Hant", "zh"}, {"pb", "pt"},
               {"pt-BR", "pt"}, {"nb", "no"}, {"de-AT", "de"}};
  for (const auto& c : cases) EXPECT_EQ(normalise_speech_language(c.in), c.out) << c.in;
}

// Builds one XSETTINGS integer record with numbers low byte first. Net/DoubleClickTime has 19
// characters, so 4 + 19 is padded to 24, and serial and value make it 32 bytes. Only the low byte
// of the name length is written, so names must stay under 256 bytes.
std::string setting_int(const std::string& name, std::int32_t value) {
  std::string s;
  s += '\0';  // integer
  s += '\0';
  s += static_cast<char>(name.size());
  s += '\0';
  s += name;
  while (s.size() % 4) s += '\0';
  s += std::string(4, '\0');  // serial
  for (int i = 0; i < 4; ++i) s += static_cast<char>((value >> (8 * i)) & 0xff);
  return s;
}

// Ends with a length and the padded text where the integer record has its value. Padding is
// counted from the record's own start, which stays aligned because the header and each record are
// multiples of four long.
std::string setting_string(const std::string& name, const std::string& value) {
  std::string s;
  s += '\1';
  s += '\0';
  s += static_cast<char>(name.size());
  s += '\0';
  s += name;
  while (s.size() % 4) s += '\0';
  s += std::string(4, '\0');
  std::uint32_t n = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xff);
  s += value;
  while (s.size() % 4) s += '\0';
  return s;
}

std::string settings(const std::vector<std::string>& items) {
  std::string s = std::string(1, '\0') + std::string(3, '\0') + std::string(4, '\0');
  std::uint32_t n = static_cast<std::uint32_t>(items.size());
  for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xff);
  for (const auto& i : items) s += i;
  return s;
}

TEST(PlatformRules, DoubleClickTimeFromDesktopSettings) {
  // The string comes first, so the parser must step over a value of variable length to reach the
  // integer. The data takes 12 + 36 + 32 = 80 bytes; the truncated copy below has 77, with one
  // byte left of the four-byte value.
  auto data = settings({setting_string("Net/ThemeName", "Adwaita"), setting_int("Net/DoubleClickTime", 650)});
  EXPECT_EQ(xsettings_double_click_ms(data), 650);
  EXPECT_EQ(xsettings_double_click_ms(settings({setting_int("Net/CursorBlinkTime", 1200)})), std::nullopt);
  // Truncated data is no answer rather than a read past the end.
  EXPECT_EQ(xsettings_double_click_ms(data.substr(0, data.size() - 3)), std::nullopt);
  EXPECT_EQ(xsettings_double_click_ms("\x05garbage-garbage"), std::nullopt);
}

TEST(PlatformRules, HotkeyLabels) {
  EXPECT_EQ(hotkey_label("alt_grave"), "Alt + `");
  EXPECT_EQ(hotkey_label("ctrl_alt_t"), "Ctrl + Alt + T");
  EXPECT_EQ(hotkey_label("nonsense"), "Ctrl + Alt + T");
}

TEST(PlatformRules, SelectionGestures) {
  using P = MousePoint;
  // Points are x, y and milliseconds. In the third row the release comes 250 ms after the previous
  // click, in the fourth 750 ms, against a limit of 500. Without a press, even 40 px of travel is
  // no gesture.
  struct Case {
    std::optional<P> down, up, prev;
    bool gesture;
  } cases[] = {
      {P{0, 0, 0}, P{40, 0, 300}, std::nullopt, true},           // drag
      {P{10, 10, 0}, P{11, 10, 100}, std::nullopt, false},       // click
      {P{10, 10, 440}, P{10, 10, 450}, P{10, 10, 200}, true},    // double-click within 500 ms
      {P{10, 10, 940}, P{10, 10, 950}, P{10, 10, 200}, false},   // too slow
      {P{0, 0, 0}, P{6, 0, 10}, std::nullopt, true},             // exactly 6 px
      {P{0, 0, 0}, P{0, 5, 10}, std::nullopt, false},            // 5 px
      {P{16, 10, 440}, P{16, 10, 450}, P{10, 10, 200}, false},   // second click 6 px away
      {std::nullopt, P{40, 0, 300}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_selection_gesture(c.down, c.up, c.prev, 500), c.gesture);
}

}  // namespace
}  // namespace zemo::desktop
