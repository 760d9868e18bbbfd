#pragma once
// Installing an update on this system, as the page's install command does it:
// on Linux the per-user installation replaces itself and restarts into the
// new version; on Windows the release's installer is started and this
// program ends. An installation the updater must not touch (a system package,
// a build folder) only reports updates.
#include <string>

#include "base/expected.h"
#include "update/updater.h"

namespace korvalinde {

struct InstallCapability {
  bool can_install = false;
  std::string reason;  // when it cannot: why, for the log and the page
};

// Whether the running program may install an update itself.
InstallCapability install_capability();

// Marks the version this process runs from as in use for as long as it runs,
// so that no other instance's clean-up removes it. Called once at start.
Expected<void> mark_running_version_in_use();

// Clears what the version this one replaced (or an interrupted update) left
// behind. Called once at start, after the program has come up.
Expected<void> clear_replaced_versions();

// Downloads, verifies and installs `update`, then ends this process (starting
// the new version). Returns only with the reason it could not. A second
// instance installing at the same time is refused with a message.
Expected<void> install_update_and_restart(const AvailableUpdate& update, const std::string& public_key,
                                          const PackageDownloader& download);

}  // namespace korvalinde
