// The screen photographed with BitBlt over the virtual screen, under Wine:
// a window of a known colour is where the picture says it is.
#include <gtest/gtest.h>

#include "common/platform/dirs.h"
#include "desktop/platform/screen_capture.h"
#include "support.h"

namespace zemo::desktop {
namespace {

LRESULT CALLBACK paint_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(w, &ps);
    HBRUSH b = ::CreateSolidBrush(RGB(10, 200, 30));
    ::FillRect(dc, &ps.rcPaint, b);
    ::DeleteObject(b);
    ::EndPaint(w, &ps);
    return 0;
  }
  return ::DefWindowProcW(w, m, wp, lp);
}

TEST(ScreenCapture, TheWholeVirtualScreenWithAWindowWhereItIs) {
  EXPECT_EQ(screen_capture_unavailable(), std::nullopt);
  WNDCLASSW wc{};
  wc.lpfnWndProc = paint_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ZemoScreenCaptureTest";
  ::RegisterClassW(&wc);
  HWND w = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"green", WS_POPUP | WS_VISIBLE, 120, 140, 200, 100,
                             nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(w);
  ::UpdateWindow(w);
  std::string error;
  std::optional<ScreenGrab> grab;
  auto green_at = [&](int x, int y) {
    const std::uint8_t* p = &grab->bgra[(static_cast<std::size_t>(y - grab->y) * grab->width + (x - grab->x)) * 4];
    return p[0] == 30 && p[1] == 200 && p[2] == 10;
  };
  // The window is painted by its own messages: pump them until the picture shows it.
  bool seen = wintest::wait_until([&] {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    grab = grab_screen(error);
    return grab && green_at(220, 190);
  });
  ASSERT_TRUE(grab) << error;
  EXPECT_TRUE(seen);
  EXPECT_EQ(grab->width, ::GetSystemMetrics(SM_CXVIRTUALSCREEN));
  EXPECT_EQ(grab->height, ::GetSystemMetrics(SM_CYVIRTUALSCREEN));
  EXPECT_EQ(grab->bgra.size(), static_cast<std::size_t>(grab->width) * grab->height * 4);
  EXPECT_TRUE(green_at(121, 141));
  EXPECT_TRUE(green_at(319, 239));
  EXPECT_FALSE(green_at(119, 139));
  ::DestroyWindow(w);
}

TEST(ScreenCapture, RecognitionDataInThePerUserFolderFirstThenTheShippedData) {
  namespace stdfs = std::filesystem;
  stdfs::path user = platform::default_model_root().parent_path() / "tessdata";
  EXPECT_EQ(user.parent_path().filename(), "ZemoNext");
  auto c = tessdata_candidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], user);
  EXPECT_EQ(c[1], wintest::self().parent_path() / "tessdata");
  auto place = tessdata_download_place();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->folder, user);
  EXPECT_EQ(place->seed_from, std::vector<stdfs::path>{c[1]});
  // The reader is told where to get what is missing.
  std::string m = tessdata_missing_message("fra", "法语");
  EXPECT_NE(m.find("法语"), std::string::npos);
  EXPECT_NE(m.find("设置 → 语言"), std::string::npos);
}

}  // namespace
}  // namespace zemo::desktop
