#include <cerrno>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace korvalinde {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return os_error_text(error.value());
  // errno values (std::filesystem reports them on Windows too): their own
  // text, not the system message that happens to share the number.
  if (error.category() == std::generic_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

}  // namespace korvalinde
