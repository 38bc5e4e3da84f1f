/*
 * Parses version strings into normalised parts and orders them part by part. A scanner walks the
 * lower-cased text once from left to right: epoch, release, pre-release, post-release, development
 * release, local segments. Each optional part either consumes its text or puts the cursor back,
 * and text left over at the end makes the whole parse fail. Comparison goes through the same parts
 * in the same order and returns at the first difference, relying on the parser having removed
 * leading zeros from the numbers.
 */
#include "offline/pep440.h"

#include <algorithm>

namespace zemo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_sep(char c) { return c == '-' || c == '_' || c == '.'; }
const std::string& zero() {
  static const std::string z = "0";
  return z;
}

// Keeps at least one digit: "007" becomes "7" and "000" becomes "0".
std::string strip_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// Needs digit strings without leading zeros. Then the longer one is the larger number ("10" beats
// "9"), and at equal length text order equals numeric order, so no value can overflow.
std::strong_ordering cmp_num(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// A cursor over the lower-cased text; every optional piece restores the
// position when it does not match as a whole.
struct Scanner {
  std::string s;
  std::size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[pos]; }
  bool digits(std::string& out) {
    std::size_t b = pos;
    while (!at_end() && is_digit(s[pos])) ++pos;
    if (pos == b) return false;
    out = strip_zeros(std::string_view(s).substr(b, pos - b));
    return true;
  }
  void opt_sep() {
    if (!at_end() && is_sep(s[pos])) ++pos;
  }
  // The longest of `words` at the cursor.
  bool word(std::initializer_list<std::string_view> words, std::string& out) {
    std::string_view rest = std::string_view(s).substr(pos);
    // Taking the longest match makes the order of the list irrelevant. If "b" won over "beta" in
    // "1.0beta2", the leftover "eta2" would fail the parse.
    std::string_view best;
    for (auto w : words)
      if (rest.substr(0, w.size()) == w && w.size() > best.size()) best = w;
    if (best.empty()) return false;
    pos += best.size();
    out = std::string(best);
    return true;
  }
};

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);

  Scanner sc;
  sc.s.reserve(text.size());
  for (char c : text) sc.s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);

  Version v;
  if (sc.peek() == 'v') ++sc.pos;

  // Epoch: digits followed by "!"; otherwise those digits start the release.
  std::size_t start = sc.pos;
  std::string n;
  // For "2!1.0" the digits are the epoch. For "1.9" the next character is ".", so the cursor goes
  // back and the same "1" is read again as the first release number.
  if (sc.digits(n) && sc.peek() == '!') {
    v.epoch_ = n;
    ++sc.pos;
  } else {
    v.epoch_ = zero();
    sc.pos = start;
  }

  if (!sc.digits(n)) return std::nullopt;
  v.release_.push_back(n);
  // The dot is consumed only when a digit follows, so in "1.0.post1" the second dot is left for
  // the post-release step.
  while (sc.peek() == '.' && sc.pos + 1 < sc.s.size() && is_digit(sc.s[sc.pos + 1])) {
    ++sc.pos;
    sc.digits(n);
    v.release_.push_back(n);
  }

  // Pre-release.
  std::size_t save = sc.pos;
  sc.opt_sep();
  std::string label;
  if (sc.word({"a", "b", "c", "rc", "alpha", "beta", "pre", "preview"}, label)) {
    std::string_view norm = label;
    if (label == "alpha") norm = "a";
    else if (label == "beta") norm = "b";
    else if (label == "c" || label == "pre" || label == "preview") norm = "rc";
    sc.opt_sep();
    // A label without a number counts as 0, so "1.0a" equals "1.0a0".
    if (!sc.digits(n)) n = zero();
    v.pre_ = std::make_pair(std::string(norm), n);
  } else {
    sc.pos = save;
  }

  // Post-release: "-N", or an optional separator, a label and an optional number.
  save = sc.pos;
  // The bare form needs a digit right after the hyphen: "1.0-1" is post-release 1, while "1.0-r1"
  // takes the label branch and gives the same result.
  if (sc.peek() == '-' && sc.pos + 1 < sc.s.size() && is_digit(sc.s[sc.pos + 1])) {
    ++sc.pos;
    sc.digits(n);
    v.post_ = n;
  } else {
    sc.opt_sep();
    if (sc.word({"post", "rev", "r"}, label)) {
      sc.opt_sep();
      if (!sc.digits(n)) n = zero();
      v.post_ = n;
    } else {
      sc.pos = save;
    }
  }

  // Development release.
  save = sc.pos;
  sc.opt_sep();
  if (sc.word({"dev"}, label)) {
    sc.opt_sep();
    if (!sc.digits(n)) n = zero();
    v.dev_ = n;
  } else {
    sc.pos = save;
  }

  // Local version: "+" and alphanumeric segments joined by separators.
  if (sc.peek() == '+') {
    ++sc.pos;
    for (;;) {
      std::size_t b = sc.pos;
      while (!sc.at_end() && is_alnum(sc.s[sc.pos])) ++sc.pos;
      // An empty segment is an error, which rejects "1.0+", "1.0+a..b" and a trailing separator as
      // in "1.0+a.".
      if (sc.pos == b) return std::nullopt;
      v.local_.push_back(sc.s.substr(b, sc.pos - b));
      if (sc.at_end()) break;
      if (!is_sep(sc.peek())) return std::nullopt;
      ++sc.pos;
    }
  }

  if (!sc.at_end()) return std::nullopt;
  return v;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = cmp_num(epoch_, o.epoch_); c != 0) return c;

  // Release: trailing zeros do not count.
  auto significant = [](const std::vector<std::string>& r) {
    std::size_t n = r.size();
    while (n > 0 && r[n - 1] == "0") --n;
    return n;
  };
  std::size_t na = significant(release_), nb = significant(o.release_);
  for (std::size_t i = 0; i < std::min(na, nb); ++i)
    if (auto c = cmp_num(release_[i], o.release_[i]); c != 0) return c;
  // The shared numbers are equal here, and the longer list ends in a non-zero number, so it is
  // larger. "1.0.1" has 3 significant numbers and "1.0" has 1; "1" and "1.0.0" both have 1 and
  // tie.
  if (na != nb) return na <=> nb;

  // Pre-release: a bare dev release sorts before every pre-release of its
  // release, and no pre-release sorts after all of them.
  auto pre_rank = [](const Version& v) {
    // This gives 1.0.dev1 rank 0, 1.0a1.dev1 rank 1, and both 1.0 and 1.0.post1.dev2 rank 2.
    // Without the post_ test the last one would sort below 1.0a1.
    if (!v.pre_ && !v.post_ && v.dev_) return 0;
    return v.pre_ ? 1 : 2;
  };
  if (auto c = pre_rank(*this) <=> pre_rank(o); c != 0) return c;
  if (pre_ && o.pre_) {
    if (auto c = pre_->first.compare(o.pre_->first) <=> 0; c != 0) return c;  // "a" < "b" < "rc"
    if (auto c = cmp_num(pre_->second, o.pre_->second); c != 0) return c;
  }

  // Post-release: none sorts first.
  if (post_.has_value() != o.post_.has_value()) return post_.has_value() <=> o.post_.has_value();
  // Presence was compared just above, so if one side has a number the other has one too.
  if (post_)
    if (auto c = cmp_num(*post_, *o.post_); c != 0) return c;

  // Development release: none sorts last.
  if (dev_.has_value() != o.dev_.has_value()) return o.dev_.has_value() <=> dev_.has_value();
  if (dev_)
    if (auto c = cmp_num(*dev_, *o.dev_); c != 0) return c;

  // Local version: none sorts first; numeric segments sort after
  // alphanumeric ones and compare by value.
  auto numeric = [](const std::string& s) { return std::all_of(s.begin(), s.end(), is_digit); };
  for (std::size_t i = 0; i < std::min(local_.size(), o.local_.size()); ++i) {
    const std::string& a = local_[i];
    const std::string& b = o.local_[i];
    bool da = numeric(a), db = numeric(b);
    // true orders above false, which puts the numeric segment last: 1.0+abc sorts before 1.0+1.
    if (da != db) return da <=> db;
    // Local segments are stored as written, so zeros are stripped here: "07" and "7" compare
    // equal.
    auto c = da ? cmp_num(strip_zeros(a), strip_zeros(b)) : a.compare(b) <=> 0;
    if (c != 0) return c;
  }
  // With equal leading segments the longer list is larger: 1.0+a sorts before 1.0+a.1.
  return local_.size() <=> o.local_.size();
}

std::string Version::str() const {
  std::string out;
  // Versions that compare equal can print differently, because the release keeps its trailing
  // zeros: "1.0" and "1.0.0" are equal but stay distinct here.
  if (epoch_ != "0") out += epoch_ + "!";
  for (std::size_t i = 0; i < release_.size(); ++i) out += (i ? "." : "") + release_[i];
  if (pre_) out += pre_->first + pre_->second;
  if (post_) out += ".post" + *post_;
  if (dev_) out += ".dev" + *dev_;
  for (std::size_t i = 0; i < local_.size(); ++i) out += (i ? "." : "+") + local_[i];
  return out;
}

}  // namespace zemo
