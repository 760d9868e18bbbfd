#pragma once
// The per-user installation on Linux, which replaces itself without root:
//
//   <root>/versions/<version>/bin/korvalinde-toolkit   one folder per version
//   <root>/current -> versions/<version>              the version that runs
//
//   <root>/install.lock                               held by one installer
//                                                     or clean-up at a time
//   <root>/in-use/<version>.lock                      shared by each running
//                                                     instance of a version
//
// An update downloads into a file of its own (versions/.<version>-XXXXXX
// .download, created exclusively), opens it and removes its name, verifies
// the bytes read through that descriptor, and unpacks the same descriptor into
// versions/.<version>.partial. The new program must then answer --version
// with the version it is installed as; only then is the folder renamed to
// versions/<version> and `current` swapped in one rename. Until that rename
// the old version is untouched and is what starts; after it, the new one.
// The old folder stays until the new version has started and clears away
// every version that is neither `current` nor held by a running instance
// (remove_replaced_versions). Installing and clearing both hold
// install.lock, so neither sees the other half-way.
#include <chrono>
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
// Unpacking comes after the verification, Switching after the health check.
enum class InstallStep { Unpacking, Unpacked, Switching };
using InstallStepObserver = std::function<void(InstallStep)>;

// How long the new program may take to answer --version.
inline constexpr std::chrono::seconds kHealthCheckTimeLimit{30};

// The whole update of a per-user installation, under install.lock (a second
// installer is refused at once): downloads the package into its own file
// beside the versions, verifies its signature and signed claim, unpacks the
// verified bytes (a gzip'd tar holding the version folder's content; absolute
// paths, ".." entries and a package without the program are refused), runs
// the new program's --version, and only then switches to it. The package file
// is gone afterwards, whatever the outcome. Returns the new version's program
// file.
Expected<std::filesystem::path> download_and_install(const AvailableUpdate& update, const std::string& public_key,
                                                     const PackageDownloader& download,
                                                     const Installation& installation,
                                                     const InstallStepObserver& observe = {});

// Deletes every entry of versions/ except the one `current` points to and the
// versions that running instances hold: the version this update replaced, and
// what interrupted updates left behind. Called once the running version has
// started; does nothing while an update is being installed (its new version
// clears up when it starts).
Expected<void> remove_replaced_versions(const Installation& installation);

// A running instance's shared hold on its own version folder
// (in-use/<version>.lock), which the clean-up leaves alone while it lasts.
// Held until released or the process ends.
class RunningVersionHold {
 public:
  RunningVersionHold() = default;
  explicit RunningVersionHold(int descriptor) : descriptor_(descriptor) {}
  RunningVersionHold(RunningVersionHold&& other) noexcept;
  RunningVersionHold& operator=(RunningVersionHold&& other) noexcept;
  RunningVersionHold(const RunningVersionHold&) = delete;
  RunningVersionHold& operator=(const RunningVersionHold&) = delete;
  ~RunningVersionHold() { release(); }
  bool held() const { return descriptor_ >= 0; }
  void release();

 private:
  int descriptor_ = -1;
};

// Takes the hold for the version folder that `running_program` lies in.
// Nothing to hold outside a per-user installation.
Expected<RunningVersionHold> hold_running_version(const Installation& installation,
                                                  const std::filesystem::path& running_program);

}  // namespace korvalinde
