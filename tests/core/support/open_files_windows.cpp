#include <windows.h>

#include "open_files.h"

namespace korvalinde::testing {

// An open that shares nothing fails with a sharing violation while any other
// handle to the file is open.
bool is_open_here(const std::filesystem::path& file) {
  HANDLE alone = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (alone != INVALID_HANDLE_VALUE) {
    CloseHandle(alone);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

int folder_as_file_error() { return ERROR_ACCESS_DENIED; }

}  // namespace korvalinde::testing
