#include <opencc/Config.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/DictEntry.hpp>
#include <opencc/Lexicon.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/simplified.h"
#include "common/utf8.h"

namespace zemo::platform {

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

std::optional<std::string> simplified_chinese(std::string_view text) {
  Opencc& cc = Opencc::instance();
  if (!cc.available()) return std::nullopt;
  if (!cc.may_change(text)) return std::string(text);
  std::string out;
  if (!cc.convert(text, out)) return std::nullopt;
  return out;
}

}  // namespace zemo::platform
