#pragma once
// The per-user installation on Linux, which replaces itself without root:
//
//   <root>/versions/<version>/bin/korvalinde-toolkit   one folder per version
//   <root>/current -> versions/<version>              the version that runs
//
// An update unpacks the verified package into versions/.<version>.partial,
// renames that to versions/<version>, and then swaps `current` in one rename.
// Until that rename the old version is untouched and is what starts; after
// it, the new one. The old folder stays until the new version has started and
// clears away everything but `current` (remove_replaced_versions).
#include <filesystem>
#include <functional>
#include <string>

#include "base/expected.h"
#include "update/updater.h"

namespace korvalinde {

enum class InstallationKind {
  PerUser,        // the layout above: the updater installs
  SystemPackage,  // under /usr, from a .deb: updates come from the package manager
  Unmanaged,      // anything else (a build folder): updates are only reported
};

struct Installation {
  InstallationKind kind = InstallationKind::Unmanaged;
  std::filesystem::path root;     // PerUser: the folder holding versions/ and current
  std::filesystem::path program;  // PerUser: the program within a version folder
};

// Where `running_program` (this process's program file, links resolved)
// belongs. A per-user installation is recognised by the layout itself:
// <root>/versions/<version>/<program> with <root>/current a symbolic link.
Installation locate_installation(const std::filesystem::path& running_program);

// For tests that stop an update half-way: called as each step begins.
enum class InstallStep { Unpacking, Unpacked, Switching };
using InstallStepObserver = std::function<void(InstallStep)>;

// Unpacks a package whose signature has been verified (a gzip'd tar holding
// the version folder's content) and switches `current` to it. Refuses a
// package with absolute paths or ".." in its entries, or without the program.
// Returns the new version's program file.
Expected<std::filesystem::path> install_package(const Installation& installation, const std::filesystem::path& package,
                                                const std::string& version, const InstallStepObserver& observe = {});

// The whole update of a per-user installation: downloads the package beside
// the versions, verifies its signature, and only then unpacks and switches
// to it. The package file is deleted afterwards, whatever the outcome.
// Returns the new version's program file.
Expected<std::filesystem::path> download_and_install(const AvailableUpdate& update, const std::string& public_key,
                                                     const PackageDownloader& download,
                                                     const Installation& installation,
                                                     const InstallStepObserver& observe = {});

// Where the package of `version` is downloaded to before it is verified:
// inside versions/, so an interrupted download is cleared like an interrupted
// unpack.
std::filesystem::path package_download_path(const Installation& installation, const std::string& version);

// Deletes every entry of versions/ except the one `current` points to: the
// version this update replaced, and what interrupted updates left behind.
// Called once the running version has started.
Expected<void> remove_replaced_versions(const Installation& installation);

}  // namespace korvalinde
