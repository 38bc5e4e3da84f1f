// The key store on Windows: each key encrypted with DPAPI for the current
// user, Base64 in "keys.json", written atomically.
#include <stdexcept>
#include <system_error>

#include <windows.h>
#include <wincrypt.h>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "common/utf8.h"
#include "desktop/core/preferences.h"
#include "desktop/platform/keystore.h"

namespace zemo::desktop {

namespace {

using Json = nlohmann::ordered_json;

// Both directions share one helper: `protect` encrypts and its opposite decrypts.
// CRYPTPROTECT_UI_FORBIDDEN makes a call that would need a prompt fail instead, and each failure
// leaves as a std::system_error carrying the Windows error code.
std::string _dpapi(const std::string& data, bool protect) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{0, nullptr};
  BOOL ok = protect ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "DPAPI failed");
  // Encrypted data may hold zero bytes, so the length is passed explicitly. DPAPI allocated the
  // buffer, and it may be released with LocalFree only after this copy.
  std::string result(reinterpret_cast<char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return result;
}

// Three bytes become four characters of six bits each: "Man" is 0x4D616E, giving 19, 22, 5, 46 and
// so "TWFu". The casts to unsigned char keep bytes above 0x7F from being sign-extended over their
// neighbours.
std::string base64(const std::string& bytes) {
  static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // One byte left over: "M" is 0x4D0000 here, giving 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict inverse of base64(): white space, a length that is no multiple of four or a misplaced '='
// gives nullopt. Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> unbase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the final group. Once one '=' was seen the
      // rest must be '=' too, so "TQ=A" is refused.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else if (pad || (v[j] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// An exception while reading or parsing, or a root that is no object, yields an empty object, so
// read() finds no entry and save() starts from an empty one.
Json load(const std::filesystem::path& path) {
  try {
    Json j = Json::parse(fs::read_file(path));
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

}  // namespace

KeyStore::KeyStore(std::optional<std::filesystem::path> path) : path_(path ? *path : data_dir() / "keys.json") {}

// Loads the file anew on each call. An absent entry, bad Base64, a failed decryption and invalid
// UTF-8 all come back as "", so callers cannot tell them apart.
std::string KeyStore::read(std::string_view name) const {
  try {
    Json j = load(path_);
    auto it = j.find(std::string(name));
    if (it == j.end() || !it->is_string()) return "";
    std::string encoded = it->get<std::string>();
    if (encoded.empty()) return "";
    auto blob = unbase64(encoded);
    if (!blob) return "";
    std::string plain = _dpapi(*blob, false);
    if (!utf8::valid(plain)) return "";
    return plain;
  } catch (const std::exception&) {
    return "";
  }
}

// The file is always there to ask: a damaged or foreign entry is no key.
std::optional<std::string> KeyStore::lookup(std::string_view name) const { return read(name); }

// Rewrites the whole file with one entry changed; a secret that is empty after stripping removes
// its entry. Unlike read(), this lets errors reach the caller.
void KeyStore::save(std::string_view name, std::string_view secret) const {
  Json j = load(path_);
  std::string value(utf8::strip(secret));
  if (!value.empty())
    j[std::string(name)] = base64(_dpapi(value, true));
  else
    j.erase(std::string(name));
  if (!path_.parent_path().empty()) std::filesystem::create_directories(path_.parent_path());
  // dump() finishes before the write begins, so if it throws, the existing file is untouched.
  fs::write_file_atomic(path_, ".keys-", j.dump(-1, ' ', false));
}

}  // namespace zemo::desktop
