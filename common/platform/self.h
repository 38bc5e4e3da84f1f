// Facts about the running program itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zemo::platform {

// The full path of the running executable; empty when the system will not say.
std::filesystem::path executable_path();

// What to start for a fresh copy of this very program. On Linux the running
// image itself (/proc/self/exe): a package upgrade that replaces or removes
// the file under a running client leaves its children the same program as
// their parent. On Windows a running executable cannot be replaced, so its path.
std::filesystem::path self_image();

long current_process_id();

// The program's arguments in UTF-8: argv itself on POSIX; on Windows from
// the wide command line, since argv is in the ANSI code page there.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace zemo::platform
