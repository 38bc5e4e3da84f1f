#include "desktop/core/reading.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "desktop/core/pinyin.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <opencc/Config.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/DictEntry.hpp>
#include <opencc/Lexicon.hpp>
#endif

namespace zemo::desktop {

bool is_han(char32_t cp) noexcept {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x323AF);
}

bool _is_kana_or_hangul(char32_t cp) noexcept {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF);
}

namespace {

// Lu, Ll, Lt, Lm, Lo. Invalid bytes arrive here as U+FFFD, a symbol.
bool is_letter(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0; }

}  // namespace

bool should_lookup(std::string_view text, std::string_view source, std::optional<std::string_view> detected) {
  std::u32string cps = utf8::decode(text);
  if (std::none_of(cps.begin(), cps.end(), is_han)) return false;
  if (source == "zh" || source == "zt") return true;
  if (source == "ja" || source == "ko") return false;
  if (std::any_of(cps.begin(), cps.end(), _is_kana_or_hangul)) return false;
  if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return is_han(c) || !is_letter(c); })) return true;
  return detected && !detected->empty() && (*detected)[0] == 'z';
}

#ifdef _WIN32

std::string to_simplified(std::string_view text) {
  if (text.empty()) return std::string(text);
  using Fn = int(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, int, LPWSTR, int, LPNLSVERSIONINFO, LPVOID, LPARAM);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  Fn map = kernel ? reinterpret_cast<Fn>(GetProcAddress(kernel, "LCMapStringEx")) : nullptr;
  if (!map) return std::string(text);
  int wide_len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_len <= 0) return std::string(text);
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_len);
  constexpr DWORD kSimplified = 0x02000000;  // LCMAP_SIMPLIFIED_CHINESE, alone
  int size = map(L"zh-CN", kSimplified, wide.data(), wide_len, nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::string(text);
  std::wstring buffer(static_cast<std::size_t>(size), L'\0');
  int written = map(L"zh-CN", kSimplified, wide.data(), wide_len, buffer.data(), size, nullptr, nullptr, 0);
  if (written <= 0) return std::string(text);
  std::size_t end = std::min<std::size_t>(buffer.find(L'\0'), static_cast<std::size_t>(size));
  int out_len = WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(end), nullptr, 0, nullptr, nullptr);
  if (out_len <= 0) return end == 0 ? std::string() : std::string(text);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(end), out.data(), out_len, nullptr, nullptr);
  return out;
}

#else

namespace {

// OpenCC's Traditional-to-Simplified configuration, opened once. Its
// converter is read-only after opening; the lock only keeps us from relying
// on that.
class Opencc {
 public:
  static Opencc& instance() {
    static Opencc o;
    return o;
  }
  bool available() const { return converter_ != nullptr; }
  // Converts one valid UTF-8 piece; false on any failure.
  bool convert(std::string_view piece, std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      out += converter_->Convert(std::string(piece));
    } catch (...) {
      return false;
    }
    return true;
  }
  // False only when the converter would return `text` unchanged: OpenCC
  // changes text only where a dictionary key with a different value matches,
  // and such a key matches only where all its characters are present.
  bool may_change(std::string_view text) const {
    if (!triggers_known_) return true;
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = utf8::next(text, i);
      if (c < triggers_.size() && triggers_[c]) return true;
    }
    return false;
  }

 private:
  Opencc() {
    std::vector<std::string> candidates;
    if (const char* dir = std::getenv("ZEMO_OPENCC_DIR")) candidates.push_back(std::string(dir) + "/t2s.json");
    candidates.push_back("/usr/share/opencc/t2s.json");
    candidates.push_back("/usr/local/share/opencc/t2s.json");
    for (const std::string& path : candidates) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) continue;
      try {
        opencc::Config config;
        converter_ = config.NewFromFile(path);
      } catch (...) {
        converter_ = nullptr;
      }
      if (converter_) break;
    }
    if (converter_) collect_triggers();
  }

  // One character of every key whose value differs from it, in every step
  // of the chain, read from the dictionaries actually loaded. Phrase keys
  // need theirs too (答覆 → 答复, though 覆 alone stays); for them a character
  // that is already marked, else one with an entry of its own (覆, not 答),
  // keeps ordinary Simplified text out of the set.
  void collect_triggers() {
    try {
      std::vector<bool> marks(1, true);  // U+0000: OpenCC stops at it
      auto marked = [&marks](char32_t c) { return c < marks.size() && marks[c]; };
      auto mark = [&marks](char32_t c) {
        if (c >= marks.size()) marks.resize(c + 1, false);
        marks[c] = true;
      };
      std::vector<std::u32string> phrases;
      std::vector<bool> has_entry;
      for (const opencc::ConversionPtr& step : converter_->GetConversionChain()->GetConversions()) {
        opencc::LexiconPtr lexicon = step->GetDict()->GetLexicon();
        for (const std::unique_ptr<opencc::DictEntry>& entry : *lexicon) {
          std::string key = entry->Key();
          std::u32string cps = utf8::decode(key);
          if (cps.size() == 1) {
            if (cps[0] >= has_entry.size()) has_entry.resize(cps[0] + 1, false);
            has_entry[cps[0]] = true;
          }
          if (entry->GetDefault() == key || cps.empty()) continue;
          if (cps.size() == 1)
            mark(cps[0]);
          else
            phrases.push_back(std::move(cps));
        }
      }
      for (const std::u32string& p : phrases) {
        if (std::any_of(p.begin(), p.end(), marked)) continue;
        auto own = std::find_if(p.begin(), p.end(), [&](char32_t c) { return c < has_entry.size() && has_entry[c]; });
        mark(own != p.end() ? *own : p.front());
      }
      triggers_ = std::move(marks);
      triggers_known_ = true;
    } catch (...) {
      triggers_known_ = false;  // every text goes through the converter
    }
  }

  opencc::ConverterPtr converter_;
  std::vector<bool> triggers_;
  bool triggers_known_ = false;
  std::mutex mutex_;
};

}  // namespace

std::string to_simplified(std::string_view text) {
  if (text.empty()) return std::string(text);
  Opencc& cc = Opencc::instance();
  if (!cc.available() || !cc.may_change(text)) return std::string(text);
  // Only well-formed pieces go to the converter; stray bytes stay as they are.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = utf8::first_invalid(text.substr(i));
    std::size_t good_end = bad == std::string_view::npos ? text.size() : i + bad;
    if (good_end > i && !cc.convert(text.substr(i, good_end - i), out)) return std::string(text);
    if (good_end >= text.size()) break;
    std::size_t k = good_end;
    utf8::next(text, k);  // advances past one invalid byte
    out.append(text.substr(good_end, k - good_end));
    i = k;
  }
  return out;
}

#endif

ChineseReading make(std::string_view text) {
  std::string simplified = to_simplified(text);
  std::vector<pinyin::Item> items = pinyin::convert(simplified);
  std::string joined;
  for (const pinyin::Item& item : items) {
    std::string_view taken = utf8::strip(item.has_pinyin() ? item.readings.front() : item.text);
    if (taken.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += taken;
  }
  if (joined.empty()) joined = std::string(text);

  std::vector<std::string> alternatives;
  std::u32string cps = utf8::decode(simplified);
  std::vector<char32_t> han;
  for (char32_t c : cps)
    if (is_han(c)) han.push_back(c);
  if (han.size() == 1) {
    std::vector<std::string> all = pinyin::readings_of(han[0]);
    if (all.size() > 1) {
      for (std::string& r : all) {
        if (std::find(alternatives.begin(), alternatives.end(), r) == alternatives.end())
          alternatives.push_back(std::move(r));
        if (alternatives.size() == 8) break;
      }
    }
  }
  return ChineseReading(std::move(joined), std::move(alternatives));
}

}  // namespace zemo::desktop
