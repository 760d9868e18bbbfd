// VPK unpacking.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "vpk/archive.h"
#include "vpk/format.h"
#include "vpk/paths.h"
#include "vpk/try.h"
#include "vpk/vpk.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;

// A folder with every missing parent, the way Rust's create_dir_all does it
// (so a file in the way is "File exists", as the reference reports it): try
// the folder; when its parent is missing, make the parent first and retry;
// a folder that exists already is fine.
std::error_code create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code error;
  fs::create_directory(path, error);
  if (!error) return {};
  if (error != std::errc::no_such_file_or_directory) {
    std::error_code ignored;
    return fs::is_directory(path, ignored) ? std::error_code{} : error;
  }
  const fs::path parent = path.parent_path();
  if (parent == path) return error;
  if (auto parent_error = create_dir_all(parent)) return parent_error;
  error.clear();
  fs::create_directory(path, error);
  if (error) {
    std::error_code ignored;
    if (fs::is_directory(path, ignored)) return {};
  }
  return error;
}

std::string exists_error(const std::string& folder) { return "目标文件夹已存在: " + utf8_lossy(folder); }

// Anything at the output folder's path, even a dangling link, is refused
// before the archive is opened.
Expected<void> refuse_existing(const std::string& folder) {
  std::error_code error;
  (void)fs::symlink_status(path_from_utf8(folder), error);
  if (!error) return fail(exists_error(folder));
  if (error != std::errc::no_such_file_or_directory) return fail(os_error_text(error));
  return {};
}

// Creates the output folder with its missing parents once the archive has
// been checked. The folder itself is created exclusively, so a folder that
// appears in between is refused the same way instead of being written into.
Expected<void> create_output_folder(const std::string& folder) {
  const fs::path path = path_from_utf8(folder);
  VPK_CHECK(refuse_existing(folder));
  std::error_code error;
  if (auto parent_error = create_dir_all(path.parent_path())) return fail(os_error_text(parent_error));
  const bool created = fs::create_directory(path, error);
  if (error == std::errc::file_exists || (!error && !created)) return fail(exists_error(folder));
  if (error) return fail(os_error_text(error));
  return {};
}

std::string no_such_entry_error(const std::string& wanted) { return "VPK 中没有这个文件: " + utf8_lossy(wanted); }

constexpr std::string_view kNoExtensionSuffix = ". ";

// The --only paths as list shows them, and which of them the tree named.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& only) {
    for (std::string wanted : only) {
      std::replace(wanted.begin(), wanted.end(), '\\', '/');
      wanted_.emplace(std::move(wanted), false);
    }
  }
  bool everything() const { return wanted_.empty(); }
  bool select(const std::string& relative) {
    if (everything()) return true;
    auto found = wanted_.find(relative);
    // A file without extension unpacks as "name. ", which Windows shows as
    // "name": both select it.
    if (found == wanted_.end() && relative.ends_with(kNoExtensionSuffix)) {
      found = wanted_.find(relative.substr(0, relative.size() - kNoExtensionSuffix.size()));
    }
    if (found == wanted_.end()) return false;
    found->second = true;
    return true;
  }
  Expected<void> all_found() const {
    for (const auto& [wanted, found] : wanted_) {
      if (!found) return fail(no_such_entry_error(wanted));
    }
    return {};
  }

 private:
  std::map<std::string, bool> wanted_;
};

class Unpacker {
 public:
  Unpacker(Archive& archive, std::string folder, const UnpackOptions& options)
      : archive_(archive), folder_(std::move(folder)), options_(options) {}

  // Every selected entry: its target inside the folder and its data inside
  // its part. Nothing is created.
  Expected<void> check() {
    Selection selection(options_.only);
    VPK_CHECK(archive_.walk([&](const TreeEntry& entry) -> Expected<void> {
      if (!selection.select(entry_relative_path(entry))) return {};
      VPK_CHECK(entry_target(folder_, entry.path, entry.name, entry.extension));
      VPK_CHECK(archive_.check_data(entry));
      total_ += entry.size();
      return {};
    }));
    return selection.all_found();
  }

  Expected<void> write() {
    Selection selection(options_.only);
    return archive_.walk([&](const TreeEntry& entry) -> Expected<void> {
      if (!selection.select(entry_relative_path(entry))) return {};
      return write_entry(entry);
    });
  }

 private:
  Expected<void> write_entry(const TreeEntry& entry) {
    VPK_TRY(target_text, entry_target(folder_, entry.path, entry.name, entry.extension));
    const fs::path target = path_from_utf8(target_text);
    // Entries come grouped by folder: a folder made (or found) for the entry
    // before is not asked for again, which saves two system calls a file.
    fs::path parent = target.parent_path();
    if (parent != last_folder_) {
      if (auto error = create_dir_all(parent)) return fail(os_error_text(error));
      last_folder_ = std::move(parent);
    }
    VPK_TRY(file, File::open(target, File::Mode::CreateTruncate));
    if (!entry.preload.empty()) VPK_CHECK(file.write_all(entry.preload));
    advance(entry.preload.size());
    if (entry.record.length != 0) {
      VPK_CHECK(archive_.copy_data(entry.record, file, [&](std::uint64_t n) { advance(n); }));
    }
    return file.close();
  }

  void advance(std::uint64_t bytes) {
    done_ += bytes;
    if (options_.progress) options_.progress(done_, total_);
  }

  Archive& archive_;
  std::string folder_;
  const UnpackOptions& options_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  fs::path last_folder_;
};

}  // namespace

Expected<std::string> unpack_vpk(const std::string& path, const UnpackOptions& options) {
  const std::string folder = path_without_extension(path);
  VPK_CHECK(refuse_existing(folder));
  VPK_TRY(archive, Archive::open(path));
  Unpacker unpacker(archive, folder, options);
  VPK_CHECK(unpacker.check());
  VPK_CHECK(create_output_folder(folder));
  VPK_CHECK(unpacker.write());
  return "解包成功: " + utf8_lossy(folder);
}

Expected<std::string> unpack_vpk(const std::string& path) { return unpack_vpk(path, UnpackOptions{}); }

}  // namespace korvalinde::vpk
