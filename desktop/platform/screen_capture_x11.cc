// The screen on X11: the root window spans every monitor in one coordinate
// space of device pixels, so one XGetImage of it is the whole screen.
#include <cstdlib>
#include <cstring>

#include <X11/Xutil.h>

#include "common/platform/dirs.h"
#include "common/platform/self.h"
#include "desktop/core/ocr_text.h"
#include "desktop/platform/screen_capture.h"
#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

namespace {

// The position of a mask's lowest set bit and its width.
void mask_shift(unsigned long mask, int& shift, int& bits) {
  // For the 16-bit red mask 0xF800 this gives shift 11 and 5 bits; for 0xFF00, 8 and 8. A zero
  // mask must return early, since the first loop would never find a set bit.
  shift = 0;
  bits = 0;
  if (!mask) return;
  while (!(mask & 1)) mask >>= 1, ++shift;
  while (mask & 1) mask >>= 1, ++bits;
}

// Brings a colour channel to eight bits. Wider ones lose their low bits (10-bit 1023 >> 2 is 255);
// narrower ones are scaled so that full stays full: 5-bit 31 gives 255, and 16 gives 131.
std::uint8_t channel(unsigned long pixel, int shift, int bits) {
  if (bits <= 0) return 0;
  unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
  return static_cast<std::uint8_t>(bits >= 8 ? v >> (bits - 8) : (v * 255) / ((1ul << bits) - 1));
}

}  // namespace

// The session type is tested before DISPLAY because a Wayland session often has DISPLAY set too,
// for XWayland.
std::optional<std::string> screen_capture_unavailable() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::string_view(session) == "wayland")
    return std::string("当前是 Wayland 会话，X11 程序无法截取屏幕，截图翻译无法使用；可先用系统截图工具，或从托盘选“翻译剪贴板”。");
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    return std::string("当前会话没有 X11 显示，截图翻译无法使用；可从托盘选“翻译剪贴板”。");
  return std::nullopt;
}

std::optional<ScreenGrab> grab_screen(std::string& error) {
  if (auto why = screen_capture_unavailable()) {
    error = *why;
    return std::nullopt;
  }
  x11::DisplayPtr display = x11::open_display();
  if (!display) {
    error = "无法连接 X11 显示，截图翻译无法使用。";
    return std::nullopt;
  }
  Display* d = display.get();
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, root, &attrs) || attrs.width <= 0 || attrs.height <= 0) {
    error = "无法读取屏幕大小，截图翻译无法使用。";
    return std::nullopt;
  }
  XImage* image = nullptr;
  {
    // If the root shrinks after its size was read, XGetImage raises BadMatch, and Xlib's default
    // handler would end the process. So the request runs within the trap, and a non-zero sync()
    // discards the image.
    x11::ErrorTrap trap(d);
    image = XGetImage(d, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                      AllPlanes, ZPixmap);
    if (trap.sync() != 0 && image) {
      XDestroyImage(image);
      image = nullptr;
    }
  }
  if (!image) {
    error = "无法截取屏幕，请重试。";
    return std::nullopt;
  }
  ScreenGrab grab;
  // The size comes from the image itself, so the loops below match its data. x and y stay 0, the
  // root window's own origin.
  grab.width = image->width;
  grab.height = image->height;
  // Widening before the multiplication keeps the product out of int: 3840 × 2160 needs 33,177,600
  // bytes.
  grab.bgra.resize(static_cast<std::size_t>(grab.width) * grab.height * 4);
  int rs, rb, gs, gb, bs, bb;
  mask_shift(image->red_mask, rs, rb);
  mask_shift(image->green_mask, gs, gb);
  mask_shift(image->blue_mask, bs, bb);
  // With the low byte first, these masks put blue, green, red and an unused byte in memory,
  // exactly ScreenGrab's order. Rows are still copied singly, since bytes_per_line may include
  // padding.
  bool native = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (int y = 0; y < grab.height; ++y) {
    std::uint8_t* out = grab.bgra.data() + static_cast<std::size_t>(y) * grab.width * 4;
    if (native) {
      // The common TrueColor layout is ours already, row by row.
      std::memcpy(out, image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(grab.width) * 4);
      continue;
    }
    // Other layouts go pixel by pixel through XGetPixel, which is slower but handles the image's
    // depth and byte order.
    for (int x = 0; x < grab.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      out[4 * x] = channel(p, bs, bb);
      out[4 * x + 1] = channel(p, gs, gb);
      out[4 * x + 2] = channel(p, rs, rb);
      // The row copy above keeps whatever the server put in this byte, so readers must not rely on
      // it being 255.
      out[4 * x + 3] = 255;
    }
  }
  XDestroyImage(image);
  return grab;
}

// Lists places in order of preference without checking that they exist.
std::vector<std::filesystem::path> tessdata_candidates() {
  std::vector<std::filesystem::path> c;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
    // The variable may name the data folder itself or its parent, so both are listed.
    c.emplace_back(prefix);
    c.emplace_back(std::filesystem::path(prefix) / "tessdata");
  }
  auto exe = platform::executable_path();
  if (!exe.empty()) {
    c.push_back(exe.parent_path() / "tessdata");
    // For /usr/bin/zemo this is /usr/share/zemo/tessdata.
    c.push_back(exe.parent_path().parent_path() / "share" / "zemo" / "tessdata");
  }
  c.push_back(platform::default_model_root().parent_path() / "tessdata");
  for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                          "/usr/share/tessdata", "/usr/local/share/tessdata"})
    c.emplace_back(dir);
  return c;
}

// Debian's tesseract-ocr-* packages provide the languages.
std::optional<TessdataPlace> tessdata_download_place() { return std::nullopt; }

// tesseract_package() turns the recogniser's language name into the package name, which appears
// both by itself and in the install command.
std::string tessdata_missing_message(std::string_view name, std::string_view label) {
  std::string package = tesseract_package(name);
  return "缺少" + std::string(label) + "的文字识别数据，请安装软件包 " + package + "（sudo apt install " + package +
         "）后再试。";
}

}  // namespace zemo::desktop
