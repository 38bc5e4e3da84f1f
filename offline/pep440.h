// Package versions: parsing and ordering of PEP 440 version strings, as the
// package index writes them ("1.9", "1.9.6", "2!1.0rc1.post2.dev3+local.7").
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemo {

class Version {
 public:
  // nullopt when `text` is not a valid version (surrounding white space and
  // letter case are tolerated, as the standard allows).
  static std::optional<Version> parse(std::string_view text);

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

  // The normalised form ("1.0a1" for "1.0-ALPHA.1").
  std::string str() const;

 private:
  // Numbers are kept as decimal digit strings without leading zeros, so any
  // length compares correctly.
  std::string epoch_;
  std::vector<std::string> release_;  // as written, trailing zeros included
  std::optional<std::pair<std::string, std::string>> pre_;  // ("a"|"b"|"rc", n)
  std::optional<std::string> post_;
  std::optional<std::string> dev_;
  std::vector<std::string> local_;  // lower-case segments
};

}  // namespace zemo
