/*
 * Linux form: lists this process's open descriptors through /proc/self/fd, and names EISDIR as the
 * folder-as-file error.
 */
#include <cerrno>

#include "open_files.h"

namespace korvalinde::testing {

bool is_open_here(const std::filesystem::path& file) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == file) return true;
  }
  return false;
}

int folder_as_file_error() { return EISDIR; }

}  // namespace korvalinde::testing
