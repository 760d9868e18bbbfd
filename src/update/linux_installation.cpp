#include "update/linux_installation.h"

#include <chrono>
#include <sstream>
#include <system_error>

#include "platform/file.h"
#include "platform/install_posix.h"
#include "platform/path_text.h"
#include "platform/platform.h"

namespace korvalinde {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::minutes kTarTimeLimit{5};

fs::path versions_dir(const Installation& installation) { return installation.root / "versions"; }
fs::path current_link(const Installation& installation) { return installation.root / "current"; }

// A version becomes a folder name: nothing that could leave versions/ or hide.
bool is_safe_folder_name(const std::string& version) {
  if (version.empty() || version.front() == '.') return false;
  for (char c : version) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                         c == '-' || c == '+' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

Error tar_failed(const std::string& what, const ProgramOutcome& outcome) {
  std::string detail = outcome.standard_error;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return fail("Cannot " + what + " the update package" + (detail.empty() ? "" : ": " + detail));
}

Expected<ProgramOutcome> run_tar(const std::vector<std::string>& arguments, const std::string& what) {
  std::vector<std::string> argv = {"tar"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto outcome = run_program(argv, kTarTimeLimit);
  if (!outcome) return fail("Cannot " + what + " the update package: " + outcome.error());
  if (outcome->exit_code != 0) return tar_failed(what, *outcome);
  return outcome;
}

// Every entry must stay inside the folder it is unpacked into.
Expected<void> check_entry_names(const std::string& listing) {
  std::istringstream lines(listing);
  std::string name;
  while (std::getline(lines, name)) {
    if (name.empty()) continue;
    if (name.front() == '/') return fail("The update package holds an absolute path: " + name);
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part == "..") return fail("The update package holds a path that leaves its folder: " + name);
    }
  }
  return {};
}

Expected<void> unpack(const fs::path& package, const fs::path& into) {
  const std::string package_text = path_to_utf8(package);
  auto listing = run_tar({"-tzf", package_text}, "read");
  if (!listing) return std::move(listing).take_error();
  if (auto names = check_entry_names(listing->standard_output); !names) return names;
  auto unpacked = run_tar({"-xzf", package_text, "-C", path_to_utf8(into), "--no-same-owner"}, "unpack");
  if (!unpacked) return std::move(unpacked).take_error();
  return {};
}

Expected<void> remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return fail("Cannot remove " + path_to_utf8(path) + ": " + os_error_text(error));
  return {};
}

void observe_step(const InstallStepObserver& observe, InstallStep step) {
  if (observe) observe(step);
}

}  // namespace

Installation locate_installation(const fs::path& running_program) {
  const fs::path program = running_program.lexically_normal();
  // <root>/versions/<version>/<program within the version>
  for (fs::path folder = program.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (folder.parent_path().filename() != "versions") continue;
    const fs::path root = folder.parent_path().parent_path();
    std::error_code error;
    if (!fs::is_symlink(root / "current", error)) continue;
    return Installation{InstallationKind::PerUser, root, program.lexically_relative(folder)};
  }
  const std::string text = path_to_utf8(program);
  if (text.starts_with("/usr/")) return Installation{InstallationKind::SystemPackage, {}, {}};
  return Installation{};
}

fs::path package_download_path(const Installation& installation, const std::string& version) {
  return versions_dir(installation) / ("." + version + ".download");
}

Expected<fs::path> install_package(const Installation& installation, const fs::path& package,
                                   const std::string& version, const InstallStepObserver& observe) {
  if (installation.kind != InstallationKind::PerUser) return fail("This installation cannot replace itself");
  if (!is_safe_folder_name(version)) return fail("The update's version cannot name a folder: " + version);
  const fs::path partial = versions_dir(installation) / ("." + version + ".partial");
  const fs::path final_folder = versions_dir(installation) / version;
  std::error_code error;
  if (fs::equivalent(final_folder, current_link(installation), error)) {
    return fail("Version " + version + " is the one installed");
  }
  // Whatever an interrupted attempt left is redone from the package.
  if (auto removed = remove_tree(partial); !removed) return std::move(removed).take_error();
  if (!fs::create_directory(partial, error) && error) {
    return fail("Cannot create " + path_to_utf8(partial) + ": " + os_error_text(error));
  }
  observe_step(observe, InstallStep::Unpacking);
  if (auto unpacked = unpack(package, partial); !unpacked) {
    (void)remove_tree(partial);
    return std::move(unpacked).take_error();
  }
  observe_step(observe, InstallStep::Unpacked);
  if (!fs::is_regular_file(partial / installation.program, error)) {
    (void)remove_tree(partial);
    return fail("The update package holds no " + path_to_utf8(installation.program));
  }
  if (auto flushed = flush_file_system(partial); !flushed) {
    (void)remove_tree(partial);
    return fail("Cannot write version " + version + " to disk: " + flushed.error());
  }
  if (auto removed = remove_tree(final_folder); !removed) return std::move(removed).take_error();
  fs::rename(partial, final_folder, error);
  if (error) return fail("Cannot put version " + version + " in place: " + os_error_text(error));
  observe_step(observe, InstallStep::Switching);
  // Relative, so the whole installation folder can be moved.
  if (auto switched = replace_symlink(current_link(installation), fs::path("versions") / version); !switched) {
    return fail("Cannot switch to version " + version + ": " + switched.error());
  }
  return current_link(installation) / installation.program;
}

Expected<fs::path> download_and_install(const AvailableUpdate& update, const std::string& public_key,
                                        const PackageDownloader& download, const Installation& installation,
                                        const InstallStepObserver& observe) {
  if (installation.kind != InstallationKind::PerUser) return fail("This installation cannot replace itself");
  if (!is_safe_folder_name(update.version)) return fail("The update's version cannot name a folder: " + update.version);
  const fs::path package = package_download_path(installation, update.version);
  if (auto verified = download_verified_package(update, public_key, download, package); !verified) {
    return std::move(verified).take_error();
  }
  auto installed = install_package(installation, package, update.version, observe);
  (void)delete_file(package);
  return installed;
}

Expected<void> remove_replaced_versions(const Installation& installation) {
  if (installation.kind != InstallationKind::PerUser) return {};
  std::error_code error;
  const fs::path running = fs::canonical(current_link(installation), error);
  if (error) return fail("Cannot read " + path_to_utf8(current_link(installation)) + ": " + os_error_text(error));
  for (const fs::directory_entry& entry : fs::directory_iterator(versions_dir(installation), error)) {
    if (fs::equivalent(entry.path(), running, error)) continue;
    if (auto removed = remove_tree(entry.path()); !removed) return removed;
  }
  if (error) return fail("Cannot list " + path_to_utf8(versions_dir(installation)) + ": " + os_error_text(error));
  return {};
}

}  // namespace korvalinde
