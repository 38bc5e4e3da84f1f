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

// Standard input, output and error as bytes, as on POSIX: Windows' C runtime
// opens them as text, which writes \r before every \n and takes a byte 26
// in the input for its end. Every command-line program calls it first.
void binary_standard_streams();

// The program's arguments in UTF-8: argv itself on POSIX; on Windows from
// the wide command line, since argv is in the ANSI code page there.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// An environment variable's value in UTF-8, empty when it is not set: the
// bytes themselves on POSIX; on Windows from the wide environment, since
// getenv gives the ANSI code page there (a path like C:\Users\读者 would not
// survive it).
std::string environment_utf8(const char* name);

}  // namespace zemo::platform
