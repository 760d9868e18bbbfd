// VPK unpacking.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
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

// Steps 2 and 3: refuse an existing output folder, then create it with its
// missing parents. The folder itself is created exclusively, so a folder that
// appears in between is refused the same way instead of being written into.
Expected<void> create_output_folder(const std::string& folder) {
  const fs::path path = path_from_utf8(folder);
  std::error_code error;
  (void)fs::symlink_status(path, error);
  if (!error) return fail(exists_error(folder));
  if (error != std::errc::no_such_file_or_directory) return fail(os_error_text(error));
  error.clear();
  if (auto parent_error = create_dir_all(path.parent_path())) return fail(os_error_text(parent_error));
  const bool created = fs::create_directory(path, error);
  if (error == std::errc::file_exists || (!error && !created)) return fail(exists_error(folder));
  if (error) return fail(os_error_text(error));
  return {};
}

struct Entry {
  std::uint16_t preload_count = 0;
  std::uint16_t archive_index = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// Step 8.4: the record in its order; the CRC is read and dropped.
Expected<Entry> read_entry(Reader& reader) {
  Entry entry;
  VPK_TRY(crc, reader.read_u32());
  (void)crc;
  VPK_TRY(preload, reader.read_u16());
  VPK_TRY(index, reader.read_u16());
  VPK_TRY(offset, reader.read_u32());
  VPK_TRY(length, reader.read_u32());
  VPK_TRY(terminator, reader.read_u16());
  if (terminator != kEntryTerminator) return fail("VPK Tree 解析错误: Terminator 无效");
  entry.preload_count = preload;
  entry.archive_index = index;
  entry.offset = offset;
  entry.length = length;
  return entry;
}

class Unpacker {
 public:
  Unpacker(Reader& reader, std::string folder) : reader_(reader), folder_(std::move(folder)) {}

  Expected<void> run() {
    VPK_TRY(signature, reader_.read_u32());
    if (signature != kSignature) return fail("无效的 VPK 文件签名");
    VPK_TRY(version, reader_.read_u32());
    VPK_TRY(tree_size, reader_.read_u32());
    if (version == kVersion2) {
      for (int i = 0; i < 4; ++i) VPK_CHECK(reader_.read_u32());  // section sizes, ignored
    } else if (version != kVersion1) {
      return fail("不支持的 VPK 版本: " + std::to_string(version));
    }
    data_base_ = reader_.position() + std::uint64_t{tree_size};

    for (;;) {
      VPK_TRY(extension, reader_.read_tree_string());
      if (extension.empty()) return {};
      for (;;) {
        VPK_TRY(path, reader_.read_tree_string());
        if (path.empty()) break;
        for (;;) {
          VPK_TRY(name, reader_.read_tree_string());
          if (name.empty()) break;
          VPK_CHECK(unpack_entry(extension, path, name));
        }
      }
    }
  }

 private:
  Expected<void> unpack_entry(const std::string& extension, const std::string& path, const std::string& name) {
    VPK_TRY(entry, read_entry(reader_));
    preload_.resize(entry.preload_count);
    VPK_CHECK(reader_.read_exact(preload_));

    VPK_TRY(target_text, entry_target(folder_, path, name, extension));
    const fs::path target = path_from_utf8(target_text);
    if (auto error = create_dir_all(target.parent_path())) return fail(os_error_text(error));
    VPK_TRY(file, File::open(target, File::Mode::CreateTruncate));
    if (!preload_.empty()) VPK_CHECK(file.write_all(preload_));
    if (entry.length != 0) {
      if (entry.archive_index != kEmbeddedArchiveIndex) {
        return fail("不支持外部存档 (Archive Index: " + std::to_string(entry.archive_index) + ")");
      }
      VPK_CHECK(copy_data(entry, file));
    }
    return file.close();
  }

  // Step 8.12. A length that runs past the end of the archive fails with the
  // end-of-file error before anything is read or written, whatever it claims.
  Expected<void> copy_data(const Entry& entry, File& target) {
    const std::uint64_t resume = reader_.position();
    const std::uint64_t start = data_base_ + entry.offset;
    VPK_TRY(archive_size, reader_.file_size());
    if (start > archive_size || entry.length > archive_size - start) return fail(std::string(kEofError));
    VPK_CHECK(reader_.seek(start));
    VPK_CHECK(reader_.copy_to(target, entry.length));
    return reader_.seek(resume);
  }

  Reader& reader_;
  std::string folder_;
  std::uint64_t data_base_ = 0;
  std::vector<std::byte> preload_;
};

}  // namespace

Expected<std::string> unpack_vpk(const std::string& path) {
  const std::string folder = path_without_extension(path);
  if (auto created = create_output_folder(folder); !created) return std::move(created).take_error();

  auto file = File::open(path_from_utf8(path), File::Mode::Read);
  if (!file) return std::move(file).take_error();
  Reader reader(std::move(*file));
  Unpacker unpacker(reader, folder);
  if (auto done = unpacker.run(); !done) return std::move(done).take_error();
  return "解包成功: " + utf8_lossy(folder);
}

}  // namespace korvalinde::vpk
