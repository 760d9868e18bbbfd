#pragma once
// The updater's two commands for our own pages:
//
//   check_update   {} → null when there is no newer version (the reason goes
//                  to standard error), else {version, notes, pub_date,
//                  installable, reason}: `installable` false when this copy
//                  cannot replace itself (installed from a system package, or
//                  a build folder), with the reason to show.
//   install_update {} → downloads, verifies and installs the update the last
//                  check found, then ends the program, which the new version
//                  replaces; never settles on success. Fails with the reason.
#include <functional>
#include <memory>

#include "app/command_table.h"
#include "update/installer.h"
#include "update/updater.h"

namespace korvalinde {

// What the commands use; tests hand in their own server and installer.
struct UpdateServices {
  UpdateSettings settings;
  ManifestFetcher fetch;
  PackageDownloader download;
  std::function<InstallCapability()> capability;
  // Returns only when the update could not be installed.
  std::function<Expected<void>(const AvailableUpdate&, const std::string& public_key, const PackageDownloader&)>
      install_and_restart;
  // Once per run, at the first check: what the update before left behind.
  std::function<Expected<void>()> clear_replaced_versions;
};

// This build's endpoint and key, HTTPS over the system's trust, and this
// system's installer.
UpdateServices native_update_services();

void add_update_commands(CommandTable& table, UpdateServices services);

}  // namespace korvalinde
