/*
 * Converts UTF-8 to UTF-16, lets LCMapStringEx map Traditional characters to Simplified, and
 * converts the result back. Each of the three steps calls its function twice, first for the length
 * and then for the content, and a length of zero or less ends the work with nullopt.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "common/platform/simplified.h"

namespace zemo::platform {

std::optional<std::string> simplified_chinese(std::string_view text) {
  // A length of zero is an error to MultiByteToWideChar, so empty text would otherwise be reported
  // as a failed conversion.
  if (text.empty()) return std::string();
  int wide_len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  // MB_ERR_INVALID_CHARS makes malformed UTF-8 end here instead of turning into replacement
  // characters.
  if (wide_len <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                        wide_len);
  // LCMAP_SIMPLIFIED_CHINESE alone: no case or width mapping besides.
  int size = ::LCMapStringEx(L"zh-CN", LCMAP_SIMPLIFIED_CHINESE, wide.data(), wide_len, nullptr, 0, nullptr, nullptr,
                             0);
  if (size <= 0) return std::nullopt;
  std::wstring mapped(static_cast<std::size_t>(size), L'\0');
  int written = ::LCMapStringEx(L"zh-CN", LCMAP_SIMPLIFIED_CHINESE, wide.data(), wide_len, mapped.data(), size,
                                nullptr, nullptr, 0);
  if (written <= 0) return std::nullopt;
  mapped.resize(static_cast<std::size_t>(written));
  int out_len = ::WideCharToMultiByte(CP_UTF8, 0, mapped.data(), written, nullptr, 0, nullptr, nullptr);
  if (out_len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(out_len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, mapped.data(), written, out.data(), out_len, nullptr, nullptr);
  return out;
}

}  // namespace zemo::platform
