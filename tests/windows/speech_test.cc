// Read-aloud through the system synthesizer (PowerShell), and the texts
// that name the system's facilities.
#include <gtest/gtest.h>

#include "desktop/platform/speech.h"
#include "desktop/platform/texts.h"
#include "support.h"

namespace zemo::wintest {

namespace {

// Missing also covers a shell that is found but cannot be started; Stub starts but does not hand
// back the probe's exit code. Both count as having no synthesizer in the tests below.
enum class Shell { Missing, Stub, Real };

// Whether powershell.exe exists and runs a script (Wine ships a stub that
// runs none).
Shell powershell() {
  wchar_t found[MAX_PATH];
  if (::SearchPathW(nullptr, L"powershell.exe", nullptr, MAX_PATH, found, nullptr) == 0) return Shell::Missing;
  // The script only exits with 7, so a stub that ends with 0 without running it is told apart from
  // a real shell.
  std::wstring cmd = L"powershell.exe -NoProfile -NonInteractive -Command \"exit 7\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return Shell::Missing;
  // Stays 0 when the 30 second wait runs out, so a hanging shell is terminated and counts as Stub.
  DWORD code = 0;
  if (::WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) ::GetExitCodeProcess(pi.hProcess, &code);
  else ::TerminateProcess(pi.hProcess, 1);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return code == 7 ? Shell::Real : Shell::Stub;
}

std::string where() { return wine_version().empty() ? "" : " (Wine " + wine_version() + ")"; }

}  // namespace

TEST(Speech, BlankTextSaysNothingAndStopIsSafeWhenSilent) {
  desktop::speech::speak("   ", "en");
  EXPECT_FALSE(desktop::speech::active_process_id());
  desktop::speech::stop();
  EXPECT_FALSE(desktop::speech::active_process_id());
}

TEST(Speech, WithoutTheSynthesizerTheReaderIsToldWhy) {
  // A stub that runs no script ends without speaking; that must not pass
  // for speech either.
  if (powershell() == Shell::Real) GTEST_SKIP() << "this system has PowerShell; the failure path cannot be shown";
  try {
    desktop::speech::speak("Hello there", "en");
    // FAIL returns from the test, so the check after the try block runs only once speak has
    // thrown.
    FAIL() << "speaking without a synthesizer succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("朗读"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(desktop::speech::active_process_id());
}

TEST(Speech, SpeaksAndStops) {
  if (powershell() != Shell::Real) GTEST_SKIP() << "no PowerShell with System.Speech here" << where();
  // speak runs on its own thread so that this one can interrupt it. An exception leaving a thread
  // function would terminate the whole test program, so it is swallowed here.
  std::thread speaker([] {
    try {
      desktop::speech::speak("This sentence is long enough to be stopped while it is being read aloud.", "en");
    } catch (const std::exception&) {
    }
  });
  // Stop only once a process is reported; an earlier call could find nothing to stop.
  EXPECT_TRUE(wait_until([] { return desktop::speech::active_process_id().has_value(); }));
  desktop::speech::stop();
  // Joined first, so that speak has returned before the id is checked.
  speaker.join();
  EXPECT_FALSE(desktop::speech::active_process_id());
}

TEST(Texts, NameWindowsFacilities) {
  const auto& t = desktop::platform_texts();
  EXPECT_EQ(t.system_name, "Windows");
  EXPECT_NE(t.keys_note.find("Windows"), std::string_view::npos);
  EXPECT_FALSE(t.hotkey_label.empty());
}

}  // namespace zemo::wintest
