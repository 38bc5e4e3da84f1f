// zemo-bpe: segments text into subword units with a codes file, line by
// line, keeping each line's leading and trailing white space.
//   --codes FILE           merge codes (required)
//   --input FILE           instead of standard input
//   --output FILE          instead of standard output; written to a temporary
//                          beside it and renamed when everything succeeded
//   --jobs N               N workers; the output is the same as with one
//   --separator S          appended to every unit but a word's last ("@@")
//   --merges N             use only the first N merges (-1: all)
//   --glossaries P [P...]  patterns of words that are never split
//   --vocabulary FILE      "unit count" lines; units outside it are split back
//   --vocabulary-threshold N   only the units counted at least N times
//   --dropout P --seed N   skip each merge with probability P, reproducibly
// A line that is not UTF-8 ends the run with status 1; standard output then
// holds the lines before it, an --output file is left as it was.
//
// The input is cut into blocks of whole lines, the workers segment blocks,
// and one writer puts them out in their original order. The workers share
// one cache of the words' segmentations, so each distinct word is merged
// once however many workers there are. Dropout draws its randomness from the
// seed and the line number alone, so the workers' share of the lines never
// shows in the output.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bpe/bpe.h"
#include "common/fsutil.h"
#include "common/platform/signals.h"
#include "common/utf8.h"
#include "common/platform/self.h"

namespace {

constexpr std::size_t kBlock = 256 * 1024;  // bytes of input per block, about

const char* const kUsage =
    "usage: zemo-bpe --codes FILE [--input FILE] [--output FILE] [--jobs N]\n"
    "                [--separator STR] [--merges N] [--glossaries PATTERN...]\n"
    "                [--vocabulary FILE [--vocabulary-threshold N]]\n"
    "                [--dropout P [--seed N]]\n";

struct Options {
  std::string codes, input, output, vocabulary;
  std::string separator = "@@";
  int merges = -1;
  unsigned jobs = 1;
  std::optional<long long> threshold;
  std::vector<std::string> glossaries;
  double dropout = 0.0;
  std::optional<std::uint64_t> seed;
};

struct UsageError {
  std::string message;
};

template <class T>
T parse_number(const std::string& option, const std::string& text) {
  T v{};
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != end)
    throw UsageError{option + " needs a number, not \"" + text + "\""};
  return v;
}

double parse_rate(const std::string& option, const std::string& text) {
  // from_chars for doubles is not in every standard library we build with.
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(v >= 0.0 && v <= 1.0))
    throw UsageError{option + " needs a probability from 0 to 1, not \"" + text + "\""};
  return v;
}

Options parse_args(int argc, char** argv) {
  Options o;
  bool have_threshold = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::optional<std::string> inline_value;
    if (a.rfind("--", 0) == 0) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        inline_value = a.substr(eq + 1);
        a.resize(eq);
      }
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "-c" || a == "--codes") {
      o.codes = value();
    } else if (a == "-i" || a == "--input") {
      o.input = value();
    } else if (a == "-o" || a == "--output") {
      o.output = value();
    } else if (a == "-j" || a == "--jobs") {
      const std::string v = value();
      o.jobs = parse_number<unsigned>(a, v);
      if (o.jobs < 1 || o.jobs > 1024) throw UsageError{a + " needs a number from 1 to 1024, not \"" + v + "\""};
    } else if (a == "-s" || a == "--separator") {
      o.separator = value();
    } else if (a == "--merges") {
      o.merges = parse_number<int>(a, value());
      if (o.merges < -1) throw UsageError{"--merges needs -1 (all) or more"};
    } else if (a == "--glossaries") {
      if (inline_value) {
        o.glossaries.push_back(*inline_value);
      } else {
        // Every following argument up to the next option.
        std::size_t before = o.glossaries.size();
        while (i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) o.glossaries.push_back(argv[++i]);
        if (o.glossaries.size() == before) throw UsageError{"--glossaries needs at least one pattern"};
      }
    } else if (a == "--vocabulary") {
      o.vocabulary = value();
    } else if (a == "--vocabulary-threshold") {
      o.threshold = parse_number<long long>(a, value());
      have_threshold = true;
    } else if (a == "--dropout") {
      o.dropout = parse_rate(a, value());
    } else if (a == "--seed") {
      o.seed = parse_number<std::uint64_t>(a, value());
    } else {
      throw UsageError{"unknown argument \"" + a + "\""};
    }
  }
  if (o.codes.empty()) throw UsageError{"--codes FILE is required"};
  if (have_threshold && o.vocabulary.empty()) throw UsageError{"--vocabulary-threshold needs --vocabulary FILE"};
  return o;
}

std::uint64_t mix(std::uint64_t x) {
  // splitmix64's finaliser: neighbouring line numbers get unrelated seeds.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t line_seed(std::uint64_t seed, std::uint64_t line) { return mix(seed ^ mix(line)); }

// Each word's segmentation (its units joined by spaces), shared by all
// workers. With a cache per worker, every worker would merge every distinct
// word again, which costs more than the rest of the work on a large corpus;
// one shared copy also keeps the frequent words in the cache lines that all
// cores read. Readers take no lock: each shard publishes an open-addressing
// table of (hash, entry) slots, and an entry never changes once it is in a
// table. Writers take the shard's lock; a full table is copied into one
// twice its size, and the old one stays until the end for readers still
// probing it.
class WordCache {
 public:
  static std::size_t hash(std::string_view word) { return std::hash<std::string_view>{}(word); }

  // Appends the word's segmentation to `out` when known.
  bool append(std::string_view word, std::size_t h, std::string& out) const {
    const Table* t = shards_[h % kShards].table.load(std::memory_order_acquire);
    if (!t) return false;
    for (std::size_t i = (h / kShards) & t->mask;; i = (i + 1) & t->mask) {
      const Slot& slot = t->slots[i];
      const char* e = slot.entry.load(std::memory_order_acquire);
      if (!e) return false;
      if (slot.hash.load(std::memory_order_relaxed) != h) continue;
      const Sizes n = sizes(e);
      if (n.key == word.size() && std::memcmp(e + sizeof(Sizes), word.data(), n.key) == 0) {
        out.append(e + sizeof(Sizes) + n.key, n.value);
        return true;
      }
    }
  }

  // Copies the word and its segmentation into `arena`, which must outlive
  // the cache (one arena per worker: an arena takes no lock). Freeing the
  // words one by one at the end took longer than writing the output.
  void insert(std::string_view word, std::size_t h, std::string_view value, std::pmr::memory_resource& arena) {
    // Bounded memory; past the bound, new words are segmented each time.
    if (size_.load(std::memory_order_relaxed) >= kMaxWords) return;
    Shard& s = shards_[h % kShards];
    std::lock_guard<std::mutex> g(s.mu);
    if (s.tables.empty() || 2 * (s.used + 1) > s.tables.back()->mask + 1) grow(s);
    Table& t = *s.tables.back();
    std::size_t i = (h / kShards) & t.mask;
    for (;; i = (i + 1) & t.mask) {
      const char* e = t.slots[i].entry.load(std::memory_order_relaxed);
      if (!e) break;
      if (t.slots[i].hash.load(std::memory_order_relaxed) == h && sizes(e).key == word.size() &&
          std::memcmp(e + sizeof(Sizes), word.data(), word.size()) == 0)
        return;  // another worker was first
    }
    const Sizes n{static_cast<std::uint32_t>(word.size()), static_cast<std::uint32_t>(value.size())};
    char* e = static_cast<char*>(arena.allocate(sizeof(Sizes) + word.size() + value.size(), alignof(Sizes)));
    std::memcpy(e, &n, sizeof n);
    std::memcpy(e + sizeof n, word.data(), word.size());
    std::memcpy(e + sizeof n + word.size(), value.data(), value.size());
    t.slots[i].hash.store(h, std::memory_order_relaxed);
    t.slots[i].entry.store(e, std::memory_order_release);  // publishes the hash and the bytes
    ++s.used;
    size_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kShards = 256;
  static constexpr std::size_t kMaxWords = std::size_t{1} << 22;
  // An entry: its sizes, the word, then its segmentation.
  struct Sizes {
    std::uint32_t key, value;
  };
  static Sizes sizes(const char* e) {
    Sizes n;
    std::memcpy(&n, e, sizeof n);
    return n;
  }
  struct Slot {
    std::atomic<std::size_t> hash{0};
    std::atomic<const char*> entry{nullptr};  // null: free
  };
  struct Table {
    explicit Table(std::size_t size) : mask(size - 1), slots(new Slot[size]) {}
    std::size_t mask;  // size - 1, a power of two
    std::unique_ptr<Slot[]> slots;
  };
  struct alignas(64) Shard {
    std::atomic<const Table*> table{nullptr};  // the newest of `tables`
    std::mutex mu;                             // for writers
    std::size_t used = 0;
    std::vector<std::unique_ptr<Table>> tables;
  };

  static void grow(Shard& s) {
    const std::size_t size = s.tables.empty() ? 256 : 2 * (s.tables.back()->mask + 1);
    auto bigger = std::make_unique<Table>(size);
    if (!s.tables.empty())
      for (std::size_t k = 0; k <= s.tables.back()->mask; ++k) {
        const Slot& old = s.tables.back()->slots[k];
        const char* e = old.entry.load(std::memory_order_relaxed);
        if (!e) continue;
        const std::size_t h = old.hash.load(std::memory_order_relaxed);
        std::size_t i = (h / kShards) & bigger->mask;
        while (bigger->slots[i].entry.load(std::memory_order_relaxed)) i = (i + 1) & bigger->mask;
        bigger->slots[i].hash.store(h, std::memory_order_relaxed);
        bigger->slots[i].entry.store(e, std::memory_order_relaxed);
      }
    s.table.store(bigger.get(), std::memory_order_release);  // publishes the copied slots
    s.tables.push_back(std::move(bigger));
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};
};

// A stretch of whole lines; `first_line` counts from 1.
struct Block {
  std::string text;
  std::uint64_t first_line = 1;
  std::string out;
  bool done = false;
  std::string error;  // set when the block failed at `out`'s end
};

class Pipeline {
 public:
  Pipeline(const Options& o, const zemo::bpe::BPE& proto, std::string input_name)
      : o_(o), proto_(proto), input_name_(std::move(input_name)) {}

  // Reads with `read`, writes with `write`. Returns the first error, or "".
  std::string run(const std::function<std::size_t(char*, std::size_t)>& read,
                  const std::function<void(std::string_view)>& write) {
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < o_.jobs; ++k) workers.emplace_back([this] { work(); });
    std::thread writer([this, &write] { put_out(write); });
    read_in(read);
    {
      std::lock_guard<std::mutex> g(mu_);
      input_done_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    for (auto& t : workers) t.join();
    writer.join();
    return error_;
  }

 private:
  bool stopped() {
    std::lock_guard<std::mutex> g(mu_);
    return !error_.empty();
  }

  void fail(std::string message) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (error_.empty()) error_ = std::move(message);
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    room_cv_.notify_all();
  }

  // Hands the first `cut` bytes of `buf` on as a block and keeps the rest.
  // Blocks and their buffers are used again once written: freeing large
  // buffers on one thread that another allocated made the allocator give
  // memory back to the system and take it again, which stalls every thread.
  void submit(std::string& buf, std::size_t cut, std::uint64_t& next_line) {
    std::shared_ptr<Block> b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Bounded: a slow writer holds the reader back instead of filling memory.
      room_cv_.wait(lock, [&] { return in_flight_ < 4 * o_.jobs + 4 || !error_.empty(); });
      if (!error_.empty()) return;
      ++in_flight_;
      if (spare_.empty()) {
        b = std::make_shared<Block>();
      } else {
        b = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    b->text.swap(buf);
    buf.assign(b->text, cut);
    b->text.resize(cut);
    b->first_line = next_line;
    next_line += static_cast<std::uint64_t>(std::count(b->text.begin(), b->text.end(), '\n'));
    {
      std::lock_guard<std::mutex> g(mu_);
      order_.push_back(b);
      queue_.push_back(std::move(b));
    }
    work_cv_.notify_one();
  }

  void read_in(const std::function<std::size_t(char*, std::size_t)>& read) {
    std::string buf;
    std::uint64_t next_line = 1;
    try {
      while (!stopped()) {
        // A file fills the block; a pipe or a terminal gives what has
        // arrived, whose whole lines go on at once, so that a caller that
        // writes a line and waits gets its answer.
        const std::size_t have = buf.size();
        buf.resize(have + kBlock);
        const std::size_t n = read(buf.data() + have, kBlock);
        buf.resize(have + n);
        if (n == 0) {
          if (!buf.empty()) submit(buf, buf.size(), next_line);  // a last line without a line feed
          return;
        }
        const std::size_t nl = std::string_view(buf).substr(have).rfind('\n');
        if (nl == std::string_view::npos) continue;  // inside a long line
        submit(buf, have + nl + 1, next_line);
      }
    } catch (const std::system_error& e) {
      fail("cannot read " + input_name_ + ": " + e.code().message());
    }
  }

  // What one worker owns.
  struct Worker {
    // A segmenter serves one thread; only dropout and glossaries need one of
    // the worker's own: everything else only reads the codes.
    std::optional<zemo::bpe::BPE> own;
    std::pmr::memory_resource* arena = nullptr;
  };

  void work() {
    Worker w;
    if (o_.dropout > 0.0 || !proto_.glossaries.empty()) w.own.emplace(proto_);
    {
      std::lock_guard<std::mutex> g(mu_);
      w.arena = &arenas_.emplace_back();
    }
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_cv_.wait(lock, [&] { return !queue_.empty() || input_done_ || !error_.empty(); });
        if (!error_.empty() || queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      segment(w, *b);
      {
        std::lock_guard<std::mutex> g(mu_);
        b->done = true;
      }
      done_cv_.notify_all();
    }
  }

  void segment(Worker& w, Block& b) {
    std::string_view text = b.text;
    b.out.clear();
    b.out.reserve(text.size() + text.size() / 2);
    std::uint64_t line = b.first_line;
    std::size_t line_start = 0;
    try {
      while (!text.empty()) {
        line_start = b.out.size();
        std::size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        if (std::size_t bad = zemo::utf8::first_invalid(l); bad != std::string_view::npos) {
          b.error = input_name_ + ", line " + std::to_string(line) + ": invalid UTF-8 (byte " +
                    std::to_string(bad + 1) + " of the line)";
          return;
        }
        if (o_.dropout > 0.0) {
          w.own->reseed(line_seed(*o_.seed, line));
          b.out += w.own->process_line(l, o_.dropout);
        } else {
          append_line(w, l, b.out);
        }
        if (nl == std::string_view::npos) break;
        b.out += '\n';
        text.remove_prefix(nl + 1);
        ++line;
      }
    } catch (const std::exception& e) {
      // A glossary pattern too complex for the regular-expression engine, say.
      b.out.resize(line_start);
      b.error = input_name_ + ", line " + std::to_string(line) + ": " + e.what();
    }
  }

  // What BPE::process_line gives without dropout, with the words' results
  // taken from the shared cache: the line's leading and trailing runs of
  // CR, LF and space kept, the words between split at single spaces.
  void append_line(Worker& w, std::string_view line, std::string& out) {
    constexpr std::string_view kLineSpace = "\r\n ";
    const std::size_t lead = line.find_first_not_of(kLineSpace);
    if (lead == std::string_view::npos) {
      out += line;
      return;
    }
    const std::size_t tail = line.find_last_not_of(kLineSpace) + 1;
    out += line.substr(0, lead);
    std::string_view rest = line.substr(lead, tail - lead);
    bool first = true;
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      const std::string_view word = rest.substr(0, sp);
      rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
      if (word.empty()) continue;
      const std::size_t before = out.size();
      if (!first) out += ' ';
      const std::size_t start = out.size();
      const std::size_t h = WordCache::hash(word);
      if (!words_.append(word, h, out)) {
        const std::string value = segment_word(w, word);
        out += value;
        words_.insert(word, h, value, *w.arena);
      }
      if (out.size() == start) {
        out.resize(before);  // a glossary split left nothing of the word
        continue;
      }
      first = false;
    }
    out += line.substr(tail);
  }

  // One word's units, joined by spaces, as BPE::segment_tokens gives them.
  // Without glossaries the word goes to `encode` directly and stays out of
  // the segmenter's cache, which would only repeat the shared one and, grown
  // and emptied again, keep the allocator busy.
  std::string segment_word(Worker& w, std::string_view word) const {
    std::string value;
    if (w.own) {
      for (const auto& unit : w.own->segment_tokens({std::string(word)})) {
        if (!value.empty()) value += ' ';
        value += unit;
      }
      w.own->cache.clear();
      return value;
    }
    const zemo::bpe::BPE& bpe = proto_;
    const zemo::bpe::Units units =
        zemo::bpe::encode(word, bpe.bpe_codes, bpe.bpe_codes_reverse, bpe.vocab ? &*bpe.vocab : nullptr,
                          bpe.separator, bpe.version, nullptr);
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (i) value += ' ';
      value += units[i];
      if (i + 1 < units.size()) value += bpe.separator;
    }
    return value;
  }

  void put_out(const std::function<void(std::string_view)>& write) {
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        done_cv_.wait(lock, [&] {
          return !error_.empty() || (!order_.empty() && order_.front()->done) || (input_done_ && order_.empty());
        });
        if (!error_.empty() || order_.empty()) return;
        b = std::move(order_.front());
        order_.pop_front();
      }
      try {
        // The lines before a bad one go out too, so what precedes an error
        // never depends on how the input was cut.
        write(b->out);
      } catch (const std::system_error& e) {
        fail("cannot write " + (o_.output.empty() ? std::string("standard output") : o_.output) + ": " +
             e.code().message());
        return;
      }
      if (!b->error.empty()) {
        fail(b->error);
        return;
      }
      b->out.clear();
      b->done = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        --in_flight_;
        spare_.push_back(std::move(b));
      }
      room_cv_.notify_one();
    }
  }

  const Options& o_;
  const zemo::bpe::BPE& proto_;
  std::string input_name_;
  std::deque<std::pmr::monotonic_buffer_resource> arenas_;  // one per worker; outlive words_
  WordCache words_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_, room_cv_;
  std::deque<std::shared_ptr<Block>> queue_;  // waiting for a worker
  std::deque<std::shared_ptr<Block>> order_;  // waiting for the writer, in input order
  std::vector<std::shared_ptr<Block>> spare_;  // written, to be filled again
  unsigned in_flight_ = 0;
  bool input_done_ = false;
  std::string error_;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "zemo-bpe: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zemo::platform::binary_standard_streams();
  Options o;
  try {
    o = parse_args(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zemo-bpe: %s\n%s", e.message.c_str(), kUsage);
    return 2;
  }
  if (o.dropout > 0.0 && !o.seed) o.seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();

  std::optional<zemo::bpe::BPE> bpe;
  try {
    std::optional<zemo::bpe::Vocab> vocab;
    if (!o.vocabulary.empty()) {
      std::ifstream v(o.vocabulary, std::ios::binary);
      if (!v) return fail("cannot open vocabulary " + o.vocabulary + ": " + std::strerror(errno));
      vocab = zemo::bpe::read_vocabulary(v, o.threshold);
    }
    std::ifstream codes(o.codes, std::ios::binary);
    if (!codes) return fail("cannot open codes " + o.codes + ": " + std::strerror(errno));
    // A malformed line ends the process here with the library's message.
    bpe.emplace(codes, o.merges, o.separator, std::move(vocab),
                o.glossaries.empty() ? std::nullopt : std::optional(o.glossaries));
  } catch (const std::regex_error& e) {
    return fail("invalid glossary pattern: " + std::string(e.what()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (bpe->version != zemo::bpe::Version{0, 1} && bpe->version != zemo::bpe::Version{0, 2}) {
    std::string v;
    for (long long part : bpe->version) {
      if (!v.empty()) v += '.';
      v += std::to_string(part);
    }
    return fail("codes " + o.codes + " are of version " + v + "; only 0.1 and 0.2 can be applied");
  }

  std::ifstream input_file;
  std::function<std::size_t(char*, std::size_t)> read;
  std::string input_name = "standard input";
  if (o.input.empty() || o.input == "-") {
    read = [](char* buf, std::size_t n) { return zemo::fs::read_some(0, buf, n); };
  } else {
    input_file.open(o.input, std::ios::binary);
    if (!input_file) return fail("cannot open input " + o.input + ": " + std::strerror(errno));
    input_name = o.input;
    read = [&input_file](char* buf, std::size_t n) {
      input_file.read(buf, static_cast<std::streamsize>(n));
      if (input_file.bad()) throw std::system_error(EIO, std::generic_category());
      return static_cast<std::size_t>(input_file.gcount());
    };
  }

  std::optional<zemo::fs::AtomicFile> out_file;
  std::ofstream in_place;
  std::function<void(std::string_view)> write;
  if (o.output.empty() || o.output == "-") {
    write = [](std::string_view data) {
      if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
        throw std::system_error(errno ? errno : EIO, std::generic_category());
    };
  } else {
    namespace stdfs = std::filesystem;
    stdfs::path target = o.output;
    std::error_code ec;
    // The file a link names is replaced, not the link.
    if (stdfs::is_symlink(target, ec))
      if (stdfs::path real = stdfs::canonical(target, ec); !ec) target = real;
    const stdfs::file_status st = stdfs::status(target, ec);
    if (!ec && stdfs::exists(st) && !stdfs::is_regular_file(st)) {
      // A device or a pipe is written in place: renaming a file over it
      // would replace it.
      in_place.open(target, std::ios::binary);
      if (!in_place) return fail("cannot write " + o.output + ": " + std::strerror(errno));
      write = [&in_place](std::string_view data) {
        in_place.write(data.data(), static_cast<std::streamsize>(data.size()));
        in_place.flush();
        if (!in_place) throw std::system_error(EIO, std::generic_category());
      };
    } else {
      try {
        out_file.emplace(target, "." + target.filename().string() + ".");
      } catch (const std::system_error& e) {
        return fail("cannot write " + o.output + ": " + e.code().message());
      }
      write = [&out_file](std::string_view data) { out_file->write(data); };
      // Ctrl-C on a long run would leave a hidden temporary as large as the output.
      zemo::platform::remove_on_interrupt(out_file->temporary());
    }
  }

  Pipeline pipeline(o, *bpe, input_name);
  if (std::string error = pipeline.run(read, write); !error.empty()) return fail(error);
  if (out_file) {
    try {
      // Renamed, not flushed to disk: the rename alone keeps a failed run
      // from leaving a partial file, and waiting for the disk would cost as
      // much as segmenting a tenth of the corpus over again.
      out_file->commit(false);
      zemo::platform::remove_on_interrupt({});
    } catch (const std::system_error& e) {
      return fail("cannot write " + o.output + ": " + e.code().message());
    }
  }
  return 0;
}
