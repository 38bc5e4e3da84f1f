#include <windows.h>

#include <string>
#include <system_error>

#include "common/platform/thread.h"

namespace zemo::platform {

// SetThreadDescription exists from Windows 10 1607; looked up at run time so
// older systems simply keep unnamed threads.
void set_current_thread_name(std::string_view name) {
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  if (k == nullptr) return;
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k, "SetThreadDescription")));
  if (fn == nullptr) return;
  std::wstring w(name.begin(), name.end());  // thread names are ASCII
  fn(::GetCurrentThread(), w.c_str());
}

std::string current_thread_name() {
  using Fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  if (k == nullptr) return {};
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k, "GetThreadDescription")));
  PWSTR w = nullptr;
  if (fn == nullptr || FAILED(fn(::GetCurrentThread(), &w)) || w == nullptr) return {};
  std::string out;
  for (PWSTR p = w; *p; ++p) out.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');  // names are ASCII
  ::LocalFree(w);
  return out;
}

// Fiber-local storage: its callback runs at each thread's end with the
// thread's value (a thread is one fiber unless it makes more).
ThreadSlot::ThreadSlot(void (*destroy)(void*)) : key_(::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy))) {
  if (key_ == FLS_OUT_OF_INDEXES) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "FlsAlloc");
}
void* ThreadSlot::get() const { return ::FlsGetValue(key_); }
void ThreadSlot::set(void* value) {
  if (!::FlsSetValue(key_, value)) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "FlsSetValue");
}

}  // namespace zemo::platform
