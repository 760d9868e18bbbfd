#pragma once
// On Windows an update is the release's installer: it replaces the program
// files itself, so the running program only starts it and ends.
#include <filesystem>

#include "base/expected.h"

namespace korvalinde {

// Starts the installer (no shell, no arguments added) and ends this process
// with status 0. Returns only when the installer could not be started.
Expected<void> run_installer_and_exit(const std::filesystem::path& installer);

}  // namespace korvalinde
