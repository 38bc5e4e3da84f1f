// The fuzz input of fuzz_nmt: a tiny model directory packed into one byte
// string. An options byte, then sections "ZSEC" + file number + contents;
// the file numbers index kModelFiles.
#pragma once

#include <array>
#include <string_view>

namespace zemo::fuzz {

inline constexpr std::string_view kSectionMark = "ZSEC";
inline constexpr std::array<const char*, 10> kModelFiles = {
    "model.bin",           "config.json",          "shared_vocabulary.json", "shared_vocabulary.txt",
    "source_vocabulary.json", "source_vocabulary.txt", "target_vocabulary.json", "target_vocabulary.txt",
    "source_1_vocabulary.txt", "source_2_vocabulary.txt"};

}  // namespace zemo::fuzz
