#pragma once
// Whether a file is still open. open_files_posix.cpp and
// open_files_windows.cpp are the two forms.
#include <filesystem>

namespace korvalinde::testing {

// Linux: whether this process holds the file open (its descriptors in
// /proc/self/fd). Windows: whether any handle to it is open, which is this
// process's for the files of a test's own folder.
bool is_open_here(const std::filesystem::path& file);

}  // namespace korvalinde::testing
