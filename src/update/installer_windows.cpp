// Windows: the manifest's package is the release's installer; it is verified,
// started, and this program ends so that it can replace the program files.
//
// What the Linux installation does with flock() this does with LockFileEx:
// one installer at a time (install.lock in the local data folder, held until
// this process ends), each download in a file of its own (created new), and
// that file held open without write or delete sharing from the verification
// until this process ends, so the bytes verified are the bytes the installer
// is started from. The release's installer checks and replaces the program
// files itself: there is no version folder to run beforehand, so the health
// check of the new program is the installer's own.
#include <windows.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>

#include "platform/file.h"
#include "platform/install_windows.h"
#include "platform/platform.h"
#include "update/installer.h"

namespace korvalinde {
namespace {

// A handle closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

std::string system_error_text() { return last_os_error_text(); }

// The installer keeps the kind the address gives it (".exe" or ".msi"
// decides how it is started); anything else becomes an .exe. A random part
// makes each download's name its own.
std::wstring installer_file_name(const AvailableUpdate& update, unsigned number) {
  const bool msi = update.url.size() >= 4 && update.url.compare(update.url.size() - 4, 4, ".msi") == 0;
  return L"Korvalinde_Toolkit_" + std::filesystem::path(update.version).wstring() + L"_" + std::to_wstring(number) +
         (msi ? L"_setup.msi" : L"_setup.exe");
}

// Held by the one installing instance until it ends.
Expected<Handle> lock_installation(const std::filesystem::path& folder) {
  Handle file(CreateFileW((folder / L"install.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail("Cannot open the installation lock: " + system_error_text());
  OVERLAPPED whole{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return fail("另一个实例正在安装更新，请等它完成后再试");
    return fail("Cannot lock the installation: " + system_error_text());
  }
  return file;
}

// A new file of this download's own.
Expected<std::filesystem::path> create_installer_file(const std::filesystem::path& folder,
                                                      const AvailableUpdate& update) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path path = folder / installer_file_name(update, random());
    Handle created(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (created.valid()) return path;
    if (GetLastError() != ERROR_FILE_EXISTS) return fail("Cannot create the installer file: " + system_error_text());
  }
  return fail("Cannot create the installer file: every name tried was taken");
}

}  // namespace

InstallCapability install_capability() { return {true, ""}; }

Expected<void> mark_running_version_in_use() { return {}; }

Expected<void> clear_replaced_versions() { return {}; }

Expected<void> install_update_and_restart(const AvailableUpdate& update, const std::string& public_key,
                                          const PackageDownloader& download) {
  if (auto claimed = check_release_claim(update, public_key); !claimed) return claimed;
  auto platform = make_native_platform();
  auto folder = platform->local_data_dir();
  if (!folder) return std::move(folder).take_error();
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  auto lock = lock_installation(*folder);
  if (!lock) return std::move(lock).take_error();
  auto installer = create_installer_file(*folder, update);
  if (!installer) return std::move(installer).take_error();
  if (auto downloaded = download_package(update, download, *installer); !downloaded) {
    (void)delete_file(*installer);
    return downloaded;
  }
  // From here on nobody may write, rename or delete the file until this
  // process ends; the installer may still read it.
  Handle held(CreateFileW(installer->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held.valid()) {
    const std::string why = system_error_text();
    (void)delete_file(*installer);
    return fail("Cannot read the update package: " + why);
  }
  auto verified =
      verify_update_stream(update, public_key, [&held](std::span<std::byte> buffer) -> Expected<std::size_t> {
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
        if (!ReadFile(held.get(), buffer.data(), wanted, &got, nullptr)) {
          return fail("Cannot read the update package: " + system_error_text());
        }
        return static_cast<std::size_t>(got);
      });
  if (!verified) {
    held.reset();
    (void)delete_file(*installer);
    return verified;
  }
  auto started = run_installer_and_exit(*installer);
  held.reset();
  (void)delete_file(*installer);
  return started;
}

}  // namespace korvalinde
