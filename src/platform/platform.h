#pragma once
// The core's one view of the operating system. One implementation per OS,
// chosen by the build (linux.cpp, windows.cpp).
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/expected.h"

namespace korvalinde {

inline constexpr const char* kAppIdentifier = "com.korvalinde.toolkit";

// "<system message> (os error N)": the one form in which operating-system
// failures reach the user.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& error);
// The error of the last failed system call of this thread (errno / GetLastError).
std::string last_os_error_text();

class Platform {
 public:
  virtual ~Platform() = default;

  // Per-user folders joined with the application identifier.
  virtual Expected<std::filesystem::path> roaming_data_dir() = 0;
  virtual Expected<std::filesystem::path> local_data_dir() = 0;
  // The user's Downloads folder (not joined with anything).
  virtual Expected<std::filesystem::path> downloads_dir() = 0;

  // Fire-and-forget desktop actions: never wait, never fail the caller.
  virtual void reveal_in_file_manager(const std::string& path) = 0;
  virtual void open_with_default_app(const std::string& path) = 0;

  // Starts the same program file with the same arguments and ends this
  // process with status 0. When the program file is unknown, only exits.
  [[noreturn]] virtual void restart_process() = 0;
};

// The browser engine's sandbox cannot start as root on Linux; Windows has no
// such case.
bool running_as_root();

// Whether standard error is an interactive terminal (not a file or a pipe):
// only then do long jobs draw progress lines on it.
bool standard_error_is_terminal();

// The name update manifests list this build's packages under: operating
// system and processor, "windows-x86_64" or "linux-x86_64".
const char* native_platform_name();

// The implementation for the operating system this build targets.
std::unique_ptr<Platform> make_native_platform();

}  // namespace korvalinde
