#include "desktop/platform/selection.h"
#include <X11/Xatom.h>

#include "desktop/platform/x11_support.h"

namespace zemo::desktop {

std::optional<std::string> selection_source_unavailable() {
  if (auto why = x11::unavailable_reason("读取选中文字")) return why;
  auto d = x11::open_display();
  if (!d) return std::string("无法连接 X11 显示服务。");
  x11::ErrorTrap trap(d.get());
  XGetSelectionOwner(d.get(), XA_PRIMARY);
  if (trap.sync() != 0) return std::string("X11 显示服务不回答 PRIMARY 选区的询问。");
  return std::nullopt;
}

std::optional<std::string> selection_component_missing() { return selection_source_unavailable(); }

}  // namespace zemo::desktop
