// A still picture of the whole screen, every monitor, in device pixels: what
// the screen-region capture freezes and the reader then draws a rectangle on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::desktop {

struct ScreenGrab {
  // The virtual screen's top-left corner and size, in device pixels (the
  // coordinates the system's pointer uses).
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // width × height pixels, four bytes each: blue, green, red, unused.
  std::vector<std::uint8_t> bgra;
};

// Why the screen cannot be photographed in this session (a Wayland session,
// no display); nullopt when it can.
std::optional<std::string> screen_capture_unavailable();

// The whole screen now; nullopt with `error` set to the reader's message
// when it cannot be had.
std::optional<ScreenGrab> grab_screen(std::string& error);

// Where the recogniser's language data may be on this system, in the order
// it is looked for: beside the program first (a Windows installation ships
// or downloads it there), then the user's data folder, then the system's.
std::vector<std::filesystem::path> tessdata_candidates();

// Where recogniser languages the reader downloads go, and the folders of
// data shipped with the program that are copied in beside them (the
// recogniser reads one folder); nullopt where the system's packages
// provide the languages instead.
struct TessdataPlace {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> seed_from;
};
std::optional<TessdataPlace> tessdata_download_place();

// What the reader is told when the data of a recogniser language
// ("fra", "chi_sim") is missing: how to get it on this system.
std::string tessdata_missing_message(std::string_view tesseract_name, std::string_view language_label);

}  // namespace zemo::desktop
