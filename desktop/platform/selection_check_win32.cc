#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include "desktop/platform/selection.h"

namespace zemo::desktop {

namespace {

// The first entries of the UI Automation client interface, in its own order
// (mingw-w64's uiautomation header does not compile as C++).
const CLSID kCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
const IID kIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

struct Automation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(void*, void*, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY*, SAFEARRAY*, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUnknown** root) = 0;
};

}  // namespace

std::optional<std::string> selection_source_unavailable() {
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  bool uninit = SUCCEEDED(init);
  std::optional<std::string> why = std::string("UIAutomation root unavailable");
  Automation* automation = nullptr;
  if (SUCCEEDED(::CoCreateInstance(kCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, kIUIAutomation,
                                   reinterpret_cast<void**>(&automation))) &&
      automation != nullptr) {
    IUnknown* root = nullptr;
    if (SUCCEEDED(automation->GetRootElement(&root)) && root != nullptr) {
      why.reset();
      root->Release();
    }
    automation->Release();
  }
  if (uninit) ::CoUninitialize();
  return why;
}

}  // namespace zemo::desktop
