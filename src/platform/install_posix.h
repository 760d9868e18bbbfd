#pragma once
// What a per-user installation on Linux needs of the system to replace
// itself: running a helper program to its end, swapping a symbolic link in
// one step, and handing the process over to another program file.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/expected.h"

namespace korvalinde {

struct ProgramOutcome {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string standard_output;
  std::string standard_error;
};

// Runs argv[0] (looked up on PATH) with the given arguments, no shell, and
// waits for it. One that runs longer than `limit` is killed and reported as a
// failure.
Expected<ProgramOutcome> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Writes everything cached for the file system holding `path` to disk, so a
// folder about to be switched to is complete even after a power cut.
Expected<void> flush_file_system(const std::filesystem::path& path);

// Points `link` at `target` in one step: a new link is made beside it and
// renamed over it, so a reader finds either the old target or the new one.
Expected<void> replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target);

// This process's program file, links resolved.
std::filesystem::path running_program_path();

// Starts `program` with this process's arguments (after the program name) and
// ends this process with status 0.
[[noreturn]] void restart_as(const std::filesystem::path& program);

}  // namespace korvalinde
