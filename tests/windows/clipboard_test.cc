// The clipboard-protected copy: Ctrl+C into another program's focused edit
// control, the text read, and the clipboard put back when it held text or
// nothing; refused when it held anything else; left alone when another
// program changed it meanwhile.
#include <gtest/gtest.h>

#include <cstring>

#include "desktop/platform/clipboard_copy.h"
#include "desktop/platform/clipboard_win32.h"
#include "support.h"

namespace zemo::wintest {

namespace {

constexpr const char* kSelected = "The book is on the table.";

bool put_text(HWND owner, const std::wstring& text) {
  if (!::OpenClipboard(owner)) return false;
  bool ok = false;
  if (::EmptyClipboard()) {
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, sizeof(wchar_t) * (text.size() + 1));
    std::memcpy(::GlobalLock(block), text.c_str(), sizeof(wchar_t) * (text.size() + 1));
    ::GlobalUnlock(block);
    ok = ::SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  }
  ::CloseClipboard();
  return ok;
}

bool put_private(HWND owner, UINT format, const std::string& bytes) {
  if (!::OpenClipboard(owner)) return false;
  bool ok = false;
  if (::EmptyClipboard()) {
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(::GlobalLock(block), bytes.data(), bytes.size());
    ::GlobalUnlock(block);
    ok = ::SetClipboardData(format, block) != nullptr;
  }
  ::CloseClipboard();
  return ok;
}

bool empty_clipboard(HWND owner) {
  if (!::OpenClipboard(owner)) return false;
  bool ok = ::EmptyClipboard() != 0;
  ::CloseClipboard();
  return ok;
}

std::optional<std::wstring> text_now() {
  auto s = desktop::win32::clipboard_snapshot();
  if (!s) return std::nullopt;
  return s->text;
}

std::vector<std::uint32_t> formats_now() {
  auto s = desktop::win32::clipboard_snapshot();
  return s ? s->formats : std::vector<std::uint32_t>{99999};
}

// The client's window and another program with kSelected selected in the
// foreground.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(own.hwnd(), nullptr);
    source = std::make_unique<Helper>("copy-source", std::vector<std::string>{kSelected});
    auto ready = source->read_line(30s);
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(nothing)");
    source_window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(ready->substr(6))));
    ASSERT_TRUE(wait_until([&] { return ::GetForegroundWindow() == source_window; }))
        << "the source program never came to the foreground";
  }
  void TearDown() override {
    if (source) source->close_input();
  }
  desktop::NativeWindow client() const { return reinterpret_cast<desktop::NativeWindow>(own.hwnd()); }

  OwnWindow own;
  std::unique_ptr<Helper> source;
  HWND source_window = nullptr;
};

}  // namespace

TEST_F(Clipboard, TextOnTheClipboardIsPutBackAfterTheCopy) {
  ASSERT_TRUE(put_text(own.hwnd(), L"keep me 保留"));
  // Windows lists the text it makes up from CF_UNICODETEXT too; the
  // snapshot sees only what the owner gave.
  EXPECT_EQ(formats_now(), std::vector<std::uint32_t>{CF_UNICODETEXT});
  EXPECT_EQ(desktop::copy_selection_with_clipboard_protection(client()), kSelected);
  EXPECT_EQ(text_now(), L"keep me 保留");
  EXPECT_EQ(formats_now(), std::vector<std::uint32_t>{CF_UNICODETEXT});
}

TEST_F(Clipboard, AnEmptyClipboardIsEmptyAgainAfterTheCopy) {
  ASSERT_TRUE(empty_clipboard(own.hwnd()));
  EXPECT_EQ(desktop::copy_selection_with_clipboard_protection(client()), kSelected);
  EXPECT_TRUE(formats_now().empty());
}

TEST_F(Clipboard, AnythingButTextIsRefusedUntouched) {
  UINT format = ::RegisterClipboardFormatW(L"Zemo.Test.Picture");
  ASSERT_NE(format, 0u);
  ASSERT_TRUE(put_private(own.hwnd(), format, std::string("\x89PNG....", 8)));
  DWORD sequence = ::GetClipboardSequenceNumber();
  EXPECT_EQ(desktop::copy_selection_with_clipboard_protection(client()), "");
  // No Ctrl+C was sent: nothing changed at all.
  EXPECT_EQ(::GetClipboardSequenceNumber(), sequence);
  EXPECT_EQ(formats_now(), std::vector<std::uint32_t>{format});
}

TEST_F(Clipboard, AChangeByAnotherProgramMeanwhileIsLeftAlone) {
  ASSERT_TRUE(put_text(own.hwnd(), L"keep me"));
  auto before = desktop::win32::clipboard_snapshot();
  ASSERT_TRUE(before);
  // The copy, then another program writes before the restore.
  ASSERT_TRUE(put_text(source_window, L"copied"));
  auto after = desktop::win32::clipboard_snapshot();
  ASSERT_TRUE(after);
  ASSERT_NE(after->sequence, before->sequence);
  ASSERT_TRUE(put_text(nullptr, L"someone else"));
  EXPECT_FALSE(desktop::win32::restore_clipboard(*before, after->sequence, own.hwnd()));
  EXPECT_EQ(text_now(), L"someone else");
  // Unchanged since: put back.
  EXPECT_TRUE(desktop::win32::restore_clipboard(*before, ::GetClipboardSequenceNumber(), own.hwnd()));
  EXPECT_EQ(text_now(), L"keep me");
}

TEST_F(Clipboard, WithoutAWindowOfOursNothingHappens) {
  ASSERT_TRUE(put_text(own.hwnd(), L"keep me"));
  DWORD sequence = ::GetClipboardSequenceNumber();
  EXPECT_EQ(desktop::copy_selection_with_clipboard_protection(0), "");
  EXPECT_EQ(::GetClipboardSequenceNumber(), sequence);
  EXPECT_FALSE(desktop::copy_fallback_unavailable());
}

}  // namespace zemo::wintest
