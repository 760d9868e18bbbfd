#pragma once
// Paths cross the page boundary, the database and error messages as UTF-8
// text. These are the only conversions between that text and the system's
// path objects (path_text_posix.cpp, path_text_windows.cpp): never
// path::string(), which on Windows is the ANSI code page.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvalinde {

// Whether this build's file system reads paths by the Windows rules (drive
// letters, "\" separators, device names). Set by the build with the platform.
inline constexpr bool kWindowsPathRules = KORVALINDE_WINDOWS_PATHS != 0;

std::filesystem::path path_from_utf8(std::string_view text);
// The path as UTF-8; what cannot be converted becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// The program's arguments (without the program name) as UTF-8, whatever the
// console's code page, and a console that prints UTF-8.
std::vector<std::string> utf8_program_arguments(int argc, char** argv);

}  // namespace korvalinde
