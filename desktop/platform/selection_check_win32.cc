#include <windows.h>
#include <uiautomation.h>

#include "desktop/platform/selection.h"

namespace zemo::desktop {

std::optional<std::string> selection_source_unavailable() {
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  bool uninit = SUCCEEDED(init);
  std::optional<std::string> why = "UIAutomation root unavailable";
  IUIAutomation* automation = nullptr;
  if (SUCCEEDED(::CoCreateInstance(__uuidof(CUIAutomation), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IUIAutomation),
                                   reinterpret_cast<void**>(&automation))) &&
      automation != nullptr) {
    IUIAutomationElement* root = nullptr;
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
