/*
 * Supplies the Windows wording for the settings window and self-check, as one shared constant
 * table that callers read by reference.
 */
#include "desktop/platform/texts.h"

namespace zemo::desktop {

const PlatformTexts& platform_texts() {
  // Filled by position, so the order must follow the fields of PlatformTexts.
  static const PlatformTexts t{
      "Windows",
      "使用 Windows 系统语音；缺少某种语言的语音时，可在 Windows 设置 › 时间和语言 › 语音 中添加。",
      "密钥用 Windows 数据保护加密，只保存在本机。",
      "Tk runtime and UI dependencies",
      "Frozen pinyin, Traditional conversion and DPAPI key storage",
      "DPAPI key storage failed",
      "Mouse selection watcher install/remove",
      "UIAutomation COM initialization",
      "UIAutomation root unavailable",
      "Win32 single-instance mutex",
      "Win32 global hotkey register/unregister",
  };
  return t;
}

}  // namespace zemo::desktop
