#include <windows.h>

#include "desktop/platform/selection.h"
#include "desktop/platform/uia_win32.h"

namespace zemo::desktop {

std::optional<std::string> selection_source_unavailable() {
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  bool uninit = SUCCEEDED(init);
  std::optional<std::string> why = "UIAutomation root unavailable";
  win32::IUIAutomation* automation = nullptr;
  if (SUCCEEDED(::CoCreateInstance(win32::kCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, win32::kIUIAutomation,
                                   reinterpret_cast<void**>(&automation))) &&
      automation != nullptr) {
    win32::IUIAutomationElement* root = nullptr;
    if (SUCCEEDED(automation->GetRootElement(&root)) && root != nullptr) {
      why.reset();
      root->Release();
    }
    automation->Release();
  }
  if (uninit) ::CoUninitialize();
  return why;
}

std::optional<std::string> selection_component_missing() {
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  bool uninit = SUCCEEDED(init);
  std::optional<std::string> why = "UIAutomation unavailable";
  win32::IUIAutomation* automation = nullptr;
  if (SUCCEEDED(::CoCreateInstance(win32::kCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, win32::kIUIAutomation,
                                   reinterpret_cast<void**>(&automation))) &&
      automation != nullptr) {
    why.reset();
    automation->Release();
  }
  if (uninit) ::CoUninitialize();
  return why;
}

}  // namespace zemo::desktop
