// `zemo --self-test`: the packaged program checks itself without a user and
// writes a JSON report. It never captures a selection, never touches the
// clipboard, and never reads or writes the reader's preferences.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zemo::desktop::selftest {

// Needs a QApplication. The exit status: 0 when every step passed, else 1.
// A report that cannot be written is an error (std::exception) instead.
int run(const std::filesystem::path& report, const std::optional<std::filesystem::path>& model_root,
        const std::optional<std::filesystem::path>& screenshots);

// The labels of the passed window checks; throws on the first failure.
std::vector<std::string> exercise_ui(const std::filesystem::path& store);
// The report's "screenshots" list: "icon=" + the icon path, then file names.
std::vector<std::string> capture_screens(const std::filesystem::path& dir);

}  // namespace zemo::desktop::selftest
