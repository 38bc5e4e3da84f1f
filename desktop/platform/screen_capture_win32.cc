// The screen on Windows: one BitBlt of the virtual screen (every monitor,
// its origin negative when a monitor lies left of or above the primary)
// into a top-down 32-bit DIB. The process is system DPI aware
// (enable_dpi_awareness), so the picture, the virtual screen's metrics and
// the pointer share one coordinate space; a monitor of another scale is
// given in it as Windows scales it.
#include <cstring>

#include <windows.h>

#include "common/platform/dirs.h"
#include "common/platform/self.h"
#include "desktop/platform/screen_capture.h"

namespace zemo::desktop {

std::optional<std::string> screen_capture_unavailable() { return std::nullopt; }

std::optional<ScreenGrab> grab_screen(std::string& error) {
  int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  int y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  int w = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  int h = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (w <= 0 || h <= 0) {
    error = "无法读取屏幕大小，截图翻译无法使用。";
    return std::nullopt;
  }
  HDC screen = ::GetDC(nullptr);
  if (!screen) {
    error = "无法截取屏幕，请重试。";
    return std::nullopt;
  }
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info;
  std::memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = memory ? ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  std::optional<ScreenGrab> grab;
  if (bitmap && bits) {
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    // CAPTUREBLT takes layered (translucent) windows in as they are seen.
    if (::BitBlt(memory, 0, 0, w, h, screen, x, y, SRCCOPY | CAPTUREBLT)) {
      ::GdiFlush();
      grab.emplace();
      grab->x = x;
      grab->y = y;
      grab->width = w;
      grab->height = h;
      const auto* p = static_cast<const std::uint8_t*>(bits);
      grab->bgra.assign(p, p + static_cast<std::size_t>(w) * h * 4);
    }
    ::SelectObject(memory, old);
  }
  if (bitmap) ::DeleteObject(bitmap);
  if (memory) ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (!grab) error = "无法截取屏幕，请重试。";
  return grab;
}

namespace {

// Beside the language packages: %LOCALAPPDATA%\ZemoNext\tessdata.
std::filesystem::path user_tessdata() { return platform::default_model_root().parent_path() / "tessdata"; }

std::filesystem::path shipped_tessdata() {
  auto exe = platform::executable_path();
  return exe.empty() ? std::filesystem::path() : exe.parent_path() / "tessdata";
}

}  // namespace

std::vector<std::filesystem::path> tessdata_candidates() {
  // The per-user folder first: once the reader has downloaded a language it
  // holds the shipped ones too (copied in by the download). Then the data
  // the installation ships beside the program.
  std::vector<std::filesystem::path> c{user_tessdata()};
  if (auto shipped = shipped_tessdata(); !shipped.empty()) c.push_back(shipped);
  return c;
}

std::optional<TessdataPlace> tessdata_download_place() {
  TessdataPlace place;
  place.folder = user_tessdata();
  if (auto shipped = shipped_tessdata(); !shipped.empty()) place.seed_from.push_back(shipped);
  return place;
}

std::string tessdata_missing_message(std::string_view name, std::string_view label) {
  return "缺少" + std::string(label) + "的文字识别数据（" + std::string(name) +
         "），可在“设置 → 语言”里下载后再试。";
}

}  // namespace zemo::desktop
