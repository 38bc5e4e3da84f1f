/*
 * Supplies the Linux wording for the settings window and self-check, as one shared constant table
 * that callers read by reference.
 */
#include "desktop/platform/texts.h"

namespace zemo::desktop {

const PlatformTexts& platform_texts() {
  // Values are matched to PlatformTexts by position, so both must change order together.
  static const PlatformTexts t{
      "Linux",
      "使用系统语音（speech-dispatcher 或 espeak-ng）；缺少某种语言的语音时，可安装对应的语音包（例如 espeak-ng 的语言数据）。",
      "密钥保存在系统密钥环（Secret Service）中，只保存在本机。",
      "Qt runtime and UI dependencies",
      "Frozen pinyin, Traditional conversion and Secret Service key storage",
      "Secret Service key storage failed",
      "XInput2 selection watcher install/remove",
      "X11 PRIMARY selection reader",
      "PRIMARY selection unavailable",
      "Single-instance lock (flock)",
      "X11 global hotkey register/unregister",
  };
  return t;
}

}  // namespace zemo::desktop
