// The platform-neutral rules of the integrations.
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "desktop/platform/hotkey.h"
#include "desktop/platform/rules.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/watcher.h"

namespace zemo::desktop {

const HotkeyChoice& hotkey_choice(std::string_view choice) {
  for (const auto& h : HOTKEYS)
    if (h.choice == choice) return h;
  // Region rows are searched too because registered_key sends a region choice here: "alt_shift_o"
  // misses HOTKEYS and matches below.
  for (const auto& h : REGION_HOTKEYS)
    if (h.choice == choice) return h;
  // Row 0 must stay the DEFAULT_HOTKEY row, since an unknown choice ends up here.
  return HOTKEYS[0];
}

const HotkeyChoice& registered_key(std::string_view choice, int hotkey_id) {
  // Name and id must both match: "escape" under another id falls through to hotkey_choice, which
  // has no such row and gives ctrl_alt_t.
  if (hotkey_id == CANCEL_KEY_ID && choice == CANCEL_KEY.choice) return CANCEL_KEY;
  return hotkey_choice(choice);
}

const HotkeyChoice& region_hotkey_choice(std::string_view choice) {
  for (const auto& h : REGION_HOTKEYS)
    if (h.choice == choice) return h;
  return REGION_HOTKEYS[0];
}

std::string region_hotkey_label(std::string_view choice) { return std::string(region_hotkey_choice(choice).label); }

std::string hotkey_label(std::string_view choice) { return std::string(hotkey_choice(choice).label); }

bool is_selection_gesture(const std::optional<MousePoint>& down, const std::optional<MousePoint>& up,
                          const std::optional<MousePoint>& previous_up, std::int64_t double_click_ms) {
  if (!down || !up) return false;
  // A drag on either axis is enough, however long it took; a smaller movement counts only as the
  // second click of a pair, timed release to release.
  if (std::labs(up->x - down->x) >= DRAG_PIXELS || std::labs(up->y - down->y) >= DRAG_PIXELS) return true;
  if (!previous_up) return false;
  return up->time - previous_up->time <= double_click_ms && std::labs(up->x - previous_up->x) < DRAG_PIXELS &&
         std::labs(up->y - previous_up->y) < DRAG_PIXELS;
}

std::string cut_selection(std::string_view raw) {
  std::string text;
  text.reserve(std::min<std::size_t>(raw.size(), CAPTURE_MAX_CHARS * 4));
  std::size_t count = 0;
  // The cap counts decoded characters, not bytes, so the cut never splits a UTF-8 sequence;
  // whitespace stripped afterwards has already used part of it.
  for (std::size_t i = 0; i < raw.size() && count < CAPTURE_MAX_CHARS; ++count) utf8::append(text, utf8::next(raw, i));
  return std::string(utf8::strip(text));
}

std::string normalise_speech_language(std::string_view language) {
  std::string l(language);
  if (l == "zt" || l == "zh-Hans" || l == "zh-Hant") l = "zh";
  else if (l == "pb") l = "pt";
  else if (l == "nb") l = "no";
  auto dash = l.find('-');
  if (dash != std::string::npos) l.resize(dash);
  return l;
}

// Walks the XSETTINGS data entry by entry, since padded names and typed values leave no fixed
// offset to jump to. As first entry, at byte 12, "Net/DoubleClickTime" (19 characters, padded to
// 20) has its value at 12 + 4 + 20 + 4 = 40. Truncated data gives nothing.
std::optional<std::int64_t> xsettings_double_click_ms(std::string_view data) {
  if (data.size() < 12) return std::nullopt;
  bool msb = data[0] == 1;
  if (data[0] != 0 && data[0] != 1) return std::nullopt;
  auto card16 = [&](std::size_t at) -> std::uint32_t {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + k])); };
    return msb ? (b(0) << 8) | b(1) : (b(1) << 8) | b(0);
  };
  auto card32 = [&](std::size_t at) -> std::uint32_t {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + k])); };
    return msb ? (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3) : (b(3) << 24) | (b(2) << 16) | (b(1) << 8) | b(0);
  };
  auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  std::uint32_t n = card32(8);
  std::size_t at = 12;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (at + 4 > data.size()) return std::nullopt;
    unsigned type = static_cast<unsigned char>(data[at]);
    std::size_t name_len = card16(at + 2);
    at += 4;
    if (at + pad4(name_len) + 4 > data.size()) return std::nullopt;
    std::string_view name = data.substr(at, name_len);
    at += pad4(name_len) + 4;  // name, last-change serial
    if (type == 0) {
      if (at + 4 > data.size()) return std::nullopt;
      if (name == "Net/DoubleClickTime") {
        auto v = static_cast<std::int32_t>(card32(at));
        return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
      }
      at += 4;
    } else if (type == 1) {
      if (at + 4 > data.size()) return std::nullopt;
      std::size_t len = card32(at);
      at += 4;
      // len is tested alone first: where size_t has 32 bits, rounding 0xFFFFFFFF up would wrap to
      // 0 and pass the second test.
      if (len > data.size() || at + pad4(len) > data.size()) return std::nullopt;
      at += pad4(len);
    } else if (type == 2) {
      // Skipped without a bounds test, as the next entry's own test catches an overrun.
      at += 8;
    } else {
      // An unknown type has no known length, so the entries after it cannot be found.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zemo::desktop
