// Windows: the manifest's package is the release's installer; it is verified,
// started, and this program ends so that it can replace the program files.
#include "platform/file.h"
#include "platform/install_windows.h"
#include "platform/platform.h"
#include "update/installer.h"

namespace korvalinde {
namespace {

// The installer keeps the name the address gives it (".exe" or ".msi"
// decides how it is started); anything else becomes an .exe.
std::string installer_file_name(const AvailableUpdate& update) {
  const bool msi = update.url.size() >= 4 && update.url.compare(update.url.size() - 4, 4, ".msi") == 0;
  return "Korvalinde_Toolkit_" + update.version + (msi ? "_setup.msi" : "_setup.exe");
}

}  // namespace

InstallCapability install_capability() { return {true, ""}; }

Expected<void> clear_replaced_versions() { return {}; }

Expected<void> install_update_and_restart(const AvailableUpdate& update, const std::string& public_key,
                                          const PackageDownloader& download) {
  auto platform = make_native_platform();
  auto folder = platform->local_data_dir();
  if (!folder) return std::move(folder).take_error();
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  const std::filesystem::path installer = *folder / installer_file_name(update);
  if (auto verified = download_verified_package(update, public_key, download, installer); !verified) {
    return verified;
  }
  auto started = run_installer_and_exit(installer);
  (void)delete_file(installer);
  return started;
}

}  // namespace korvalinde
