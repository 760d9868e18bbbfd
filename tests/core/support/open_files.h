#pragma once
// Whether a file is still open, and how the system refuses a folder taken
// for a file. open_files_posix.cpp and open_files_windows.cpp are the two forms.
#include <filesystem>

namespace korvalinde::testing {

// Linux: whether this process holds the file open (its descriptors in
// /proc/self/fd). Windows: whether any handle to it is open, which is this
// process's for the files of a test's own folder.
bool is_open_here(const std::filesystem::path& file);

// The system error code for a folder opened or deleted as a file: EISDIR on
// Linux, ERROR_ACCESS_DENIED on Windows.
int folder_as_file_error();

}  // namespace korvalinde::testing
