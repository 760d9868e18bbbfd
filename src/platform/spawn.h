#pragma once
// Starting other programs: always with an argument list, never through a
// command interpreter, and never waited for.
#include <string>
#include <vector>

namespace korvalinde {

// Starts argv[0] (looked up on PATH) with the given arguments, detached from
// this process. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Starts `first`; only if it cannot be started or exits unsuccessfully,
// starts `fallback`. The waiting happens in a detached helper process.
bool spawn_detached_with_fallback(const std::vector<std::string>& first, const std::vector<std::string>& fallback);

// Absolute path of an executable found on PATH, or empty.
std::string find_on_path(const std::string& name);

}  // namespace korvalinde
