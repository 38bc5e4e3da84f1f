// Read-aloud on Windows: a PowerShell process per utterance driving the
// system synthesizer. The script is a fixed literal; the text travels only
// as JSON on the process's standard input.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "desktop/platform/rules.h"
#include "desktop/platform/speech.h"
#include "desktop/platform/win32_text.h"

namespace zemo::desktop {

namespace {

// Any error ends the script, and only a finished utterance exits with
// kSpoken: a PowerShell that ran nothing (a stub, a policy that blocks the
// script) must not pass for speech.
constexpr DWORD kSpoken = 20;
// The script reads standard input to its end before parsing, so nothing is spoken until speak()
// closes its end of the pipe. An enabled voice with the exact culture wins, then the first one
// sharing the two-letter language. The exit codes 3 and 20 must stay in step with the checks at
// the end of speak().
constexpr const wchar_t* _SCRIPT =
    L"\n"
    L"$ErrorActionPreference = 'Stop'\n"
    L"[Console]::InputEncoding = New-Object System.Text.UTF8Encoding $false\n"
    L"$request = [Console]::In.ReadToEnd() | ConvertFrom-Json\n"
    L"Add-Type -AssemblyName System.Speech\n"
    L"$synth = New-Object System.Speech.Synthesis.SpeechSynthesizer\n"
    L"$voices = @($synth.GetInstalledVoices() | Where-Object { $_.Enabled })\n"
    L"$chosen = $null\n"
    L"if ($request.culture -ne '') {\n"
    L"  $chosen = $voices | Where-Object { $_.VoiceInfo.Culture.Name -eq $request.culture } | Select-Object -First 1\n"
    L"}\n"
    L"if ($null -eq $chosen) {\n"
    L"  $chosen = $voices | Where-Object { $_.VoiceInfo.Culture.TwoLetterISOLanguageName -eq $request.language } |"
    L" Select-Object -First 1\n"
    L"}\n"
    L"$synth.Rate = -1\n"
    L"if ($null -eq $chosen) { exit 3 }\n"
    L"$synth.SelectVoice($chosen.VoiceInfo.Name)\n"
    L"$synth.Speak([string]$request.text)\n"
    L"$synth.Dispose()\n"
    L"exit 20\n";

// PowerShell's -EncodedCommand takes Base64 over UTF-16LE, so each unit is split low byte first
// and then encoded. The script's opening newline, dollar sign and E begin with the bytes 0A 00 24,
// which become "CgAk".
std::wstring encoded_script() {
  std::wstring script = _SCRIPT;
  std::string bytes;
  for (wchar_t c : script) {
    bytes += static_cast<char>(c & 0xff);
    bytes += static_cast<char>((c >> 8) & 0xff);
  }
  static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::wstring out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += static_cast<wchar_t>(k[(v >> s) & 63]);
  }
  // The byte count is even, yet groups of three can still leave one byte over (4 bytes) or two (2
  // bytes). Padding brings the last group up to four characters.
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += static_cast<wchar_t>(k[(v >> 18) & 63]);
    out += static_cast<wchar_t>(k[(v >> 12) & 63]);
    out += L"==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += static_cast<wchar_t>(k[(v >> s) & 63]);
    out += L'=';
  }
  return out;
}

// Owns the process handle. Sharing it through shared_ptr keeps the handle open for a speak() still
// waiting on it after stop() or a newer utterance has dropped g_active.
struct Process {
  HANDLE handle = nullptr;
  DWORD pid = 0;
  ~Process() {
    if (handle) ::CloseHandle(handle);
  }
  bool running() const { return ::WaitForSingleObject(handle, 0) == WAIT_TIMEOUT; }
};

// Guards g_active, which also serves as a token: a speak() that no longer finds its own process
// there knows it was stopped or replaced.
std::mutex g_lock;
std::shared_ptr<Process> g_active;

}  // namespace

namespace speech {

// Blocks until the utterance ends. Blank text returns at once, without disturbing one already
// playing.
void speak(std::string_view text, std::string_view language, bool toggle, std::optional<std::string> culture) {
  if (utf8::strip(text).empty()) return;
  std::string lang = normalise_speech_language(language);
  std::wstring cmd = L"powershell.exe -NoProfile -NonInteractive -EncodedCommand " + encoded_script();
  auto mine = std::make_shared<Process>();
  HANDLE to_child = nullptr;
  {
    // Held from the check of the old process until the new one is published, so two callers cannot
    // both start speaking.
    std::lock_guard<std::mutex> g(g_lock);
    if (g_active && g_active->running()) {
      ::TerminateProcess(g_active->handle, 1);
      g_active.reset();
      // With toggle set, a call during speech only silences it; if nothing is running, the call
      // goes on to speak.
      if (toggle) return;
    }
    // Both pipe ends are created inheritable, but the write end is then withdrawn from
    // inheritance. If the child held a copy of it, ReadToEnd would never see the end of input.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE child_in = nullptr;
    if (!::CreatePipe(&child_in, &to_child, &sa, 0))
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
    ::SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = nul;
    si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Saved at once, because the CloseHandle calls below may overwrite the thread's last error.
    DWORD err = ::GetLastError();
    ::CloseHandle(child_in);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!ok) {
      ::CloseHandle(to_child);
      throw std::system_error(static_cast<int>(err), std::system_category(), "无法启动朗读进程");
    }
    ::CloseHandle(pi.hThread);
    mine->handle = pi.hProcess;
    mine->pid = pi.dwProcessId;
    g_active = mine;
  }
  // Clears the registration on every way out, exceptions included, but only while it is still this
  // call's own, so a newer utterance is left alone.
  struct Forget {
    std::shared_ptr<Process>& p;
    ~Forget() {
      std::lock_guard<std::mutex> g(g_lock);
      if (g_active == p) g_active.reset();
    }
  } forget{mine};

  nlohmann::ordered_json request;
  request["text"] = std::string(text);
  request["language"] = lang;
  request["culture"] = culture.value_or("");
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  DWORD written = 0;
  ::WriteFile(to_child, body.data(), static_cast<DWORD>(body.size()), &written, nullptr);
  ::CloseHandle(to_child);

  DWORD wait = ::WaitForSingleObject(mine->handle, 120 * 1000);
  if (wait == WAIT_TIMEOUT) {
    ::TerminateProcess(mine->handle, 1);
    ::WaitForSingleObject(mine->handle, INFINITE);
    // This guard is released before forget's destructor runs, which locks the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> g(g_lock);
    if (g_active != mine) return;
    throw std::runtime_error("朗读超时。");
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    // A process ended by stop() or by another speak() is no failure, so the call returns quietly
    // before looking at the exit code.
    if (g_active != mine) return;
  }
  DWORD code = 1;
  ::GetExitCodeProcess(mine->handle, &code);
  if (code == 3) throw std::runtime_error("本机未安装此语言的语音，请在 Windows 语音设置中添加。");
  if (code != kSpoken) throw std::runtime_error("系统朗读未完成。");
}

// Unregisters the process before ending it, so the waiting speak() finds g_active changed and does
// not report the forced exit as an error.
void stop() {
  std::shared_ptr<Process> taken;
  {
    std::lock_guard<std::mutex> g(g_lock);
    taken.swap(g_active);
  }
  if (taken && taken->running()) ::TerminateProcess(taken->handle, 1);
}

std::optional<long> active_process_id() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_active) return std::nullopt;
  return static_cast<long>(g_active->pid);
}

}  // namespace speech
}  // namespace zemo::desktop
