// Linux: the per-user installation replaces itself (linux_installation.h).
#include "platform/install_posix.h"
#include "update/installer.h"
#include "update/linux_installation.h"

namespace korvalinde {
namespace {

// Shown by install_capability and returned by install_update_and_restart when the program lies
// under /usr.
constexpr const char* kFromPackageReason =
    "This copy was installed from a system package: its updates come from the package manager";
constexpr const char* kUnmanagedReason =
    "This copy is not a per-user installation (versions/ and current): it cannot replace itself";

// Resolved again on each call from the running program's path, so each function below sees the
// layout as it is at that moment.
Installation this_installation() { return locate_installation(running_program_path()); }

// This process's hold on its own version folder.
RunningVersionHold& running_version_hold() {
  // A function-local static: it starts empty, and the hold it ends up with lasts until it is
  // released or the process ends.
  static RunningVersionHold hold;
  return hold;
}

}  // namespace

InstallCapability install_capability() {
  // Only PerUser can install. Unmanaged leaves the switch and shares the final return with any
  // value the switch does not name.
  switch (this_installation().kind) {
    case InstallationKind::PerUser:
      return {true, ""};
    case InstallationKind::SystemPackage:
      return {false, kFromPackageReason};
    case InstallationKind::Unmanaged:
      break;
  }
  return {false, kUnmanagedReason};
}

Expected<void> mark_running_version_in_use() {
  auto hold = hold_running_version(this_installation(), running_program_path());
  if (!hold) return std::move(hold).take_error();
  // Moving into the static releases any hold it already had, since the move assignment calls
  // release first.
  running_version_hold() = std::move(*hold);
  return {};
}

Expected<void> clear_replaced_versions() { return remove_replaced_versions(this_installation()); }

Expected<void> install_update_and_restart(const AvailableUpdate& update, const std::string& public_key,
                                          const PackageDownloader& download) {
  const Installation installation = this_installation();
  // Checked again before anything is fetched, so an installation that cannot replace itself fails
  // with the same reason install_capability gives.
  if (auto capability = install_capability(); !capability.can_install) return fail(capability.reason);
  auto program = download_and_install(update, public_key, download, installation);
  if (!program) return std::move(program).take_error();
  // This process ends now: the version it ran from may go once the new one
  // has started.
  running_version_hold().release();
  // The path given here lies under current, so the started process resolves to the new version
  // folder.
  restart_as(*program);
}

}  // namespace korvalinde
