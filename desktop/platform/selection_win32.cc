// The selection on Windows: UI Automation asked in a freshly started child
// of our own program, so that a provider that never answers cannot hold us
// and COM state never enters the client's process.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include "desktop/platform/rules.h"
#include "desktop/platform/selection.h"
#include "desktop/platform/uia_win32.h"
#include "desktop/platform/win32_text.h"

namespace zemo::desktop {

namespace {

using namespace win32;
using Clock = std::chrono::steady_clock;
constexpr const char* kChildArgument = "--zemo-platform-child";
template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
};

bool send_message(HANDLE pipe, const std::string& text) {
  unsigned char head[4];
  auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) head[i] = static_cast<unsigned char>(n >> (8 * i));
  DWORD written;
  if (!::WriteFile(pipe, head, 4, &written, nullptr) || written != 4) return false;
  std::size_t off = 0;
  while (off < text.size()) {
    if (!::WriteFile(pipe, text.data() + off, static_cast<DWORD>(text.size() - off), &written, nullptr)) return false;
    off += written;
  }
  return true;
}

// The focused element's selected text, or "" for anything else.
std::string focused_selection() {
  Com<IUIAutomation> uia;
  if (FAILED(::CoCreateInstance(kCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, kIUIAutomation,
                                reinterpret_cast<void**>(uia.out()))))
    return "";
  Com<IUIAutomationElement> element;
  if (FAILED(uia.p->GetFocusedElement(element.out())) || !element.p) return "";
  VARIANT password;
  ::VariantInit(&password);
  if (SUCCEEDED(element.p->GetCurrentPropertyValue(kIsPasswordPropertyId, &password)) && password.vt == VT_BOOL &&
      password.boolVal != VARIANT_FALSE) {
    ::VariantClear(&password);
    return "";
  }
  ::VariantClear(&password);
  Com<IUnknown> unknown;
  if (FAILED(element.p->GetCurrentPattern(kTextPatternId, unknown.out())) || !unknown.p) return "";
  Com<IUIAutomationTextPattern> text;
  if (FAILED(unknown.p->QueryInterface(kIUIAutomationTextPattern, reinterpret_cast<void**>(text.out()))) || !text.p)
    return "";
  Com<IUIAutomationTextRangeArray> ranges;
  if (FAILED(text.p->GetSelection(ranges.out())) || !ranges.p) return "";
  int count = 0;
  if (FAILED(ranges.p->get_Length(&count))) return "";
  std::wstring joined;
  for (int i = 0; i < count; ++i) {
    Com<IUIAutomationTextRange> range;
    if (FAILED(ranges.p->GetElement(i, range.out())) || !range.p) return "";
    BSTR s = nullptr;
    if (FAILED(range.p->GetText(static_cast<int>(CAPTURE_MAX_CHARS), &s))) return "";
    if (s) {
      joined.append(s, ::SysStringLen(s));
      ::SysFreeString(s);
    }
  }
  return cut_selection(win32::narrow(joined));
}

int run_capture_child(HANDLE pipe) {
  std::string text;
  if (SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    text = focused_selection();
    ::CoUninitialize();
  }
  // A parent that has gone cannot be told; nothing else to do then.
  send_message(pipe, text);
  ::CloseHandle(pipe);
  return 0;
}

}  // namespace

std::optional<int> maybe_run_platform_child(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], kChildArgument) != 0) return std::nullopt;
  if (std::strcmp(argv[2], "capture") == 0 && argc >= 4) {
    auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[3], nullptr, 10)));
    return run_capture_child(handle);
  }
  return 2;
}

// Each capture starts its own child here.
void prepare_capture_child() {}
void release_capture_child() {}

std::string capture_ui_automation(double timeout) {
  if (!(timeout > 0)) timeout = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(std::min(timeout, 3600.0) * 1000));
  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return "";
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // Only the pipe's writing end is inherited, and the child lives in a job
  // that ends it with us.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  std::string result;
  PROCESS_INFORMATION pi{};
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  bool started = false;
  if (job && ::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write_end, sizeof write_end, nullptr,
                                nullptr);
    std::wstring cmd = win32::quote_argument(win32::self_program()) + L" --zemo-platform-child capture " +
                       std::to_wstring(reinterpret_cast<std::uintptr_t>(write_end));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attrs;
    started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                               &si.StartupInfo, &pi) != 0;
    if (started) {
      ::AssignProcessToJobObject(job, pi.hProcess);
      ::ResumeThread(pi.hThread);
      ::CloseHandle(pi.hThread);
    }
    ::DeleteProcThreadAttributeList(attrs);
  }
  ::CloseHandle(write_end);
  if (started) {
    // Anonymous pipes cannot be waited on: look for data in small steps.
    std::string got;
    std::size_t want = 4;
    bool have_length = false;
    for (;;) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr)) break;  // end of file or broken
      if (avail > 0) {
        std::string buf(avail, '\0');
        DWORD n = 0;
        if (!::ReadFile(read_end, buf.data(), avail, &n, nullptr)) break;
        got.append(buf, 0, n);
        if (!have_length && got.size() >= 4) {
          std::uint32_t len = 0;
          for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(got[i])) << (8 * i);
          if (len > CAPTURE_MAX_CHARS * 4 + 64) break;
          want = 4 + len;
          have_length = true;
        }
        if (have_length && got.size() >= want) {
          result = cut_selection(std::string_view(got).substr(4, want - 4));
          break;
        }
        continue;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 300);
    ::CloseHandle(pi.hProcess);
  }
  ::CloseHandle(read_end);
  if (job) ::CloseHandle(job);
  return result;
}

}  // namespace zemo::desktop
