// Translation: route, then per step paragraphs → sentences → pieces → one
// batch per paragraph through the runtime, with a one-entry model cache.
#include "offline/pipeline.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <atomic>
#include <memory>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/platform/utf8_path.h"
#include "common/platform/files.h"
#include "common/utf8.h"
#include "offline/engine.h"
#include "offline/route.h"
#include "offline/tokenizer.h"
#include "nmt/translator.h"

namespace zemo {

namespace stdfs = std::filesystem;

// A tokenizer is reused only if the package path, the modification time of model.bin and both
// languages match. It is shared, so the loaded model keeps its tokenizer even after this entry is
// dropped.
struct CachedTokenizer {
  std::string key_path;
  long long key_mtime_ns = 0;
  std::string source, target;
  std::shared_ptr<ModelTokenizer> tokenizer;
};

// Tokenizers of this many packages are kept (the two steps of a pivot).
constexpr std::size_t kTokenizersKept = 2;

// The one loaded model with what is needed to run it. A changed path or modification time means a
// reload; an empty prefix means the package asks for no target prefix.
struct CachedModel {
  std::string key_path;
  long long key_mtime_ns = 0;
  std::shared_ptr<ModelTokenizer> tokenizer;
  std::unique_ptr<nmt::Translator> translator;
  std::string prefix;
};

namespace pipeline {

namespace {

// Atomic rather than locked: translations read it under the engine lock,
// and no lock is taken while another is held.
std::atomic<std::shared_ptr<const Observer>>& observer() {
  // Starts with an Observer whose callbacks are empty, so the stored pointer is not null and
  // callers test just the callback they want.
  static std::atomic<std::shared_ptr<const Observer>> o{std::make_shared<const Observer>()};
  return o;
}

}  // namespace

// Swaps the whole object at once. A translation that has already fetched the old observer keeps it
// alive through its shared_ptr until it is done with it.
void set_observer(Observer o) { observer().store(std::make_shared<const Observer>(std::move(o))); }

static std::shared_ptr<const Observer> current_observer() { return observer().load(); }

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The rest after the last line feed is added even when empty, so n line feeds give n + 1
      // paragraphs: "a\n" yields "a" and "". Joining them with line feeds restores the text.
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> split_sentences(std::string_view p) {
  // Code points with their byte offsets; offs[n] is the end.
  std::vector<char32_t> cps;
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < p.size();) {
    offs.push_back(i);
    // utf8::next moves i past the code point it returns, which is why the loop has no increment of
    // its own.
    cps.push_back(utf8::next(p, i));
  }
  const std::size_t n = cps.size();
  offs.push_back(p.size());

  std::vector<std::string> out;
  std::size_t start = 0;  // code point index
  // pos is the index just after the code point under test, so it runs up to n to let a full-width
  // mark at the very end close its sentence.
  for (std::size_t pos = 1; pos <= n; ++pos) {
    char32_t prev = cps[pos - 1];
    if (prev == U'。' || prev == U'！' || prev == U'？') {
      out.emplace_back(p.substr(offs[start], offs[pos] - offs[start]));
      start = pos;
    } else if ((prev == U'.' || prev == U'!' || prev == U'?') && pos < n && utf8::is_space(cps[pos])) {
      // In "Hi. Yo" the full stop is seen at pos 3 and the space run ends at 4, giving "Hi." and
      // then a start at "Yo". The dot in "3.14" has no white space after it and does not split.
      std::size_t end = pos;
      while (end < n && utf8::is_space(cps[end])) ++end;
      out.emplace_back(p.substr(offs[start], offs[pos] - offs[start]));
      start = end;
      pos = end;  // the run is consumed; its last code point is white space
    }
  }
  // Adds what follows the last split. It is empty when the text ended with a split, and wrap()
  // turns such a sentence into no pieces.
  out.emplace_back(p.substr(offs[start]));
  return out;
}

std::vector<std::string> wrap(std::string_view sentence, std::size_t width) {
  // Tabs to the next multiple of 8 (a carriage return starts a new
  // column count), every other ASCII white space to one space.
  std::u32string text;
  text.reserve(sentence.size());
  {
    std::size_t col = 0;
    for (std::size_t i = 0; i < sentence.size();) {
      char32_t c = utf8::next(sentence, i);
      if (c == U'\t') {
        // Columns are counted in code points. After "ab" the column is 2, so a tab becomes 6
        // spaces; at column 8 it becomes a full 8.
        std::size_t n = 8 - col % 8;
        text.append(n, U' ');
        col += n;
      } else if (c == U'\n' || c == U'\r') {
        text.push_back(U' ');
        col = 0;
      } else if (c == U'\v' || c == U'\f') {
        text.push_back(U' ');
        ++col;
      } else {
        text.push_back(c);
        ++col;
      }
    }
  }
  // Chunks: alternating runs of spaces and words.
  std::vector<std::u32string> chunks;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    bool sp = text[i] == U' ';
    while (j < text.size() && (text[j] == U' ') == sp) ++j;
    chunks.push_back(text.substr(i, j - i));
    i = j;
  }
  auto blank = [](const std::u32string& c) {
    for (char32_t ch : c)
      if (!utf8::is_space(ch)) return false;
    return true;
  };

  std::vector<std::string> lines;
  // Reversed so that the next chunk sits at the back, where it can be removed without moving the
  // others.
  std::reverse(chunks.begin(), chunks.end());
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    std::size_t cur_len = 0;
    // A space run left over from the previous break is dropped, but indentation before the first
    // piece is kept and counts towards its width.
    if (!lines.empty() && blank(chunks.back())) chunks.pop_back();
    while (!chunks.empty()) {
      std::size_t l = chunks.back().size();
      if (cur_len + l > width) break;
      cur.push_back(std::move(chunks.back()));
      chunks.pop_back();
      cur_len += l;
    }
    // A chunk that fits within a full width was merely too long for the space left and waits for
    // the next piece. Just those wider than a whole piece are cut: with width 5, "ab cdefghi"
    // gives "ab cd" and "efghi".
    if (!chunks.empty() && chunks.back().size() > width) {
      // Cut the long word: its head fills the rest of this piece.
      std::size_t space_left = width > cur_len ? width - cur_len : 0;
      // With width 0 nothing would be cut off and the outer loop would not end, so one code point
      // is taken each time.
      if (width < 1) space_left = 1;
      std::u32string& chunk = chunks.back();
      cur.push_back(chunk.substr(0, space_left));
      chunk.erase(0, space_left);
    }
    if (!cur.empty() && blank(cur.back())) cur.pop_back();
    // Text made up of spaces alone loses its single chunk just above, so no empty piece is added.
    if (!cur.empty()) {
      std::u32string line;
      for (auto& c : cur) line += c;
      lines.push_back(utf8::encode(line));
    }
  }
  return lines;
}

std::string_view joiner(std::string_view target) {
  return (target == "zh" || target == "zt" || target == "ja") ? std::string_view("") : std::string_view(" ");
}

std::string finish_item(std::string decoded, std::string_view prefix) {
  // The prefix goes before trimming, so white space that stood between it and the text is removed
  // as well.
  if (!prefix.empty() && decoded.compare(0, prefix.size(), prefix) == 0) decoded.erase(0, prefix.size());
  return std::string(utf8::strip(decoded));
}

}  // namespace pipeline

namespace {

long long mtime_ns(const stdfs::path& file) { return platform::modification_time_ns(file); }

nlohmann::json read_metadata(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A failed stream open may leave errno at 0, which would report success, so ENOENT stands in.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace

// Translates the text over one language pair, loading that pair's model first if the cache holds
// another. translate() calls this with lock_ held, which protects both caches and the model
// reference used below.
std::string ZemoEngine::_translate_step(std::string_view text, const PairRecord& edge) {
  // The stored path is UTF-8. Going through u8string makes the path class decode it as such
  // instead of using the platform's narrow encoding.
  const stdfs::path package(std::u8string(edge.path.begin(), edge.path.end()));
  // Read before loading. If the file is replaced during the load, the entry carries the older
  // time, and the next call sees a mismatch and loads again.
  const long long mtime = mtime_ns(package / "model" / "model.bin");

  if (!model_cache_ || model_cache_->key_path != edge.path || model_cache_->key_mtime_ns != mtime) {
    // Everything is built aside; the cache changes only once all succeeded.
    auto entry = std::make_shared<CachedModel>();
    entry->key_path = edge.path;
    entry->key_mtime_ns = mtime;
    nlohmann::json metadata = read_metadata(package / "metadata.json");
    if (auto it = metadata.find("target_prefix"); it != metadata.end() && !it->is_null())
      entry->prefix = it->get<std::string>();
    std::shared_ptr<ModelTokenizer> tokenizer;
    // A pivot alternates between two models while the model cache holds one, so its models are
    // reloaded in turn. Looking here first spares building their tokenizers again.
    for (auto it = tokenizer_cache_.begin(); it != tokenizer_cache_.end(); ++it) {
      const CachedTokenizer& t = **it;
      if (t.key_path == edge.path && t.key_mtime_ns == mtime && t.source == edge.source && t.target == edge.target) {
        tokenizer = t.tokenizer;
        break;
      }
    }
    if (!tokenizer) tokenizer = std::make_shared<ModelTokenizer>(package, edge.source, edge.target);
    entry->tokenizer = tokenizer;
    nmt::TranslatorOptions options;
    options.device = "cpu";
    options.compute_type = "int8";
    options.inter_threads = 1;
    options.intra_threads = 2;
    entry->translator = std::make_unique<nmt::Translator>(platform::path_to_utf8(package / "model"), options);
    // The previous model is released here, after the new one has loaded, so for a while both are
    // in memory. If loading throws, the previous entry remains usable.
    model_cache_ = std::move(entry);
    // The tokenizer moves to the front of the kept ones (only once the model loaded).
    std::erase_if(tokenizer_cache_, [&](const std::shared_ptr<CachedTokenizer>& t) { return t->tokenizer == tokenizer; });
    tokenizer_cache_.insert(tokenizer_cache_.begin(), std::make_shared<CachedTokenizer>(
                                                          CachedTokenizer{edge.path, mtime, edge.source, edge.target, tokenizer}));
    // The most recent entry is at the front, so shrinking drops the one used for a load longest
    // ago.
    if (tokenizer_cache_.size() > kTokenizersKept) tokenizer_cache_.resize(kTokenizersKept);
    if (auto o = pipeline::current_observer(); o->on_load) o->on_load(package);
  }
  CachedModel& model = *model_cache_;

  const std::string_view join = pipeline::joiner(edge.target);
  std::string out;
  bool first_paragraph = true;
  for (const std::string& paragraph : pipeline::split_paragraphs(text)) {
    // The line break is written before the paragraph, so blank paragraphs keep their place and no
    // extra break ends the text.
    if (!first_paragraph) out.push_back('\n');
    first_paragraph = false;
    if (utf8::strip(paragraph).empty()) {
      out += paragraph;
      continue;
    }
    std::vector<std::string> pieces;
    for (const std::string& sentence : pipeline::split_sentences(paragraph))
      for (std::string& piece : pipeline::wrap(sentence)) pieces.push_back(std::move(piece));
    if (pieces.empty()) continue;
    if (auto o = pipeline::current_observer(); o->on_batch) o->on_batch(pieces);
    std::vector<std::vector<std::string>> batch;
    batch.reserve(pieces.size());
    for (const std::string& piece : pieces) batch.push_back(model.tokenizer->encode(piece));
    nmt::TranslationOptions options;
    options.beam_size = 4;
    options.max_decoding_length = 512;
    std::vector<std::vector<std::string>> prefixes;
    // The translator gets one prefix list per batch item, hence as many copies as there are
    // pieces.
    if (!model.prefix.empty()) prefixes.assign(batch.size(), std::vector<std::string>{model.prefix});
    auto results = model.translator->translate_batch(batch, options, model.prefix.empty() ? nullptr : &prefixes);
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Joined with the target's separator, so the white space dropped between sentences becomes
      // one space, or nothing for zh, zt and ja.
      if (i) out += join;
      out += pipeline::finish_item(model.tokenizer->decode(results[i].tokens), model.prefix);
    }
  }
  return out;
}

std::string ZemoEngine::translate(std::string_view text, std::string_view source, std::string_view target) {
  // Validity comes first because the checks below decode the text. The limit counts code points,
  // not bytes, and exactly MAX_TEXT is accepted.
  utf8::require_valid(text);
  if (utf8::strip(text).empty()) throw ModelError("请输入需要翻译的文字。");
  if (utf8::length(text) > pipeline::MAX_TEXT) throw ModelError("一次最多翻译 6,000 个字符。");
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<PairRecord> steps = route(installed_pairs(), source, target);
  std::string current(text);
  for (const PairRecord& edge : steps) {
    try {
      // current is assigned only when the step returns, so after an exception it still holds this
      // step's input and the retry starts from the same text.
      current = _translate_step(current, edge);
    } catch (const nmt::ModelFileChanged&) {
      // model.bin was rewritten under the loaded model (an update in
      // progress, say): once more on the file as it is now.
      model_cache_.reset();
      try {
        current = _translate_step(current, edge);
      } catch (const nmt::ModelFileChanged&) {
        model_cache_.reset();
        throw ModelError("模型文件在翻译过程中被改动，请稍后重试。");
      }
    }
  }
  return current;
}

}  // namespace zemo
