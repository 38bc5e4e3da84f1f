/*
 * Turns a Json value into text in one recursive pass that appends to a single string. The dump
 * functions pick a Layout and start write() at depth 0; write() branches on the value's type,
 * calls itself for members, and hands strings and keys to write_string() and doubles to
 * python_float(). The Layout is passed down unchanged, so its separators and its ASCII choice hold
 * at every level. Nothing is kept between calls.
 */
#include "common/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/utf8.h"

namespace zemo::json {

namespace {

// Appends one four-digit escape. The mask bounds it to six characters plus the terminator, which
// fit in buf; code points above U+FFFF must be split by the caller first.
void hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
  out += buf;
}

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // UTF-8 never uses bytes below 0x80 inside a longer sequence, so these can be tested singly;
    // decoding starts only from 0x80 up.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // JSON requires control characters to be escaped in either mode; 0x7F is escaped only
          // for ASCII output, as Python does.
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) hex4(out, c);
          else out.push_back(static_cast<char>(c));
      }
      continue;
    }
    // Invalid bytes become U+FFFD so that the output is always valid JSON.
    char32_t cp = utf8::next(s, i);
    if (!ensure_ascii) {
      utf8::append(out, cp);
    } else if (cp >= 0x10000) {
      // Split into a surrogate pair: U+1F600 leaves v = 0xF600, whose top bits 0x3D give D83D and
      // whose low ten bits 0x200 give DE00.
      char32_t v = cp - 0x10000;
      hex4(out, 0xD800 + (v >> 10));
      hex4(out, 0xDC00 + (v & 0x3FF));
    } else {
      hex4(out, cp);
    }
  }
  out.push_back('"');
}

// Call only with l.indent >= 0: a negative product would become a huge count in the cast.
void newline(std::string& out, const Layout& l, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(l.indent * depth), ' ');
}

void write(std::string& out, const Json& v, const Layout& l, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += python_float(v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), l.ensure_ascii); break;
    case Json::value_t::array: {
      // Without this early exit the indented layout would put the two brackets on separate lines.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        // item_separator counts only on one line; indented output takes a bare comma, so no space
        // is left before the line break.
        if (!first) out += l.indent >= 0 ? "," : l.item_separator;
        first = false;
        if (l.indent >= 0) newline(out, l, depth + 1);
        write(out, e, l, depth + 1);
      }
      if (l.indent >= 0) newline(out, l, depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += l.indent >= 0 ? "," : l.item_separator;
        first = false;
        if (l.indent >= 0) newline(out, l, depth + 1);
        write_string(out, it.key(), l.ensure_ascii);
        out += l.key_separator;
        write(out, it.value(), l, depth + 1);
      }
      if (l.indent >= 0) newline(out, l, depth);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

std::string python_float(double d) {
  // NaN and infinity go first because their to_chars text has no exponent for the code below to
  // find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then Python's choice between fixed and
  // scientific notation (scientific when the exponent is < -4 or >= 16).
  char buf[64];
  // The text is split into sign, digits and exponent: -1234.5 gives "-1.2345e+03", hence neg,
  // digits "12345" and exp 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    // 0.00012 has digits "12" and exp -4, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    auto intlen = static_cast<std::size_t>(exp + 1);
    // 1500 has digits "15" and intlen 4, so it is padded to "1500" and gets ".0"; 123.45 has
    // intlen 3 and is cut after "123".
    if (digits.size() <= intlen) {
      out += digits;
      out.append(intlen - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, intlen);
      out += '.';
      out += digits.substr(intlen);
    }
  }
  return out;
}

std::string dump(const Json& value, const Layout& layout) {
  std::string out;
  write(out, value, layout, 0);
  return out;
}

std::string dump_indented(const Json& value) {
  Layout l;
  l.indent = 2;
  return dump(value, l);
}

std::string dump_line(const Json& value) { return dump(value, Layout{}); }

std::string dump_ascii(const Json& value, const char* item_separator, const char* key_separator) {
  Layout l;
  l.item_separator = item_separator;
  l.key_separator = key_separator;
  l.ensure_ascii = true;
  return dump(value, l);
}

}  // namespace zemo::json
