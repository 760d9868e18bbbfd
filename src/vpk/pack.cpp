// VPK packing.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/platform.h"
#include "vpk/format.h"
#include "vpk/pack_internal.h"
#include "vpk/paths.h"
#include "vpk/try.h"
#include "vpk/vpk.h"

namespace korvalinde::vpk {

namespace fs = std::filesystem;

std::string pack_too_large_error(std::uint64_t total, const std::string& largest_file, std::uint64_t largest_size) {
  auto gib = [](std::uint64_t bytes) {
    const std::uint64_t tenths = (bytes * 10 + (std::uint64_t{1} << 29)) >> 30;  // rounded
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GiB";
  };
  std::string text = "文件夹过大, 无法打包为 VPK: 数据共 " + std::to_string(total) + " 字节 (" + gib(total) + ")";
  if (largest_size >= kMaxDataSection) {
    text += ", 其中文件 " + largest_file + " 有 " + std::to_string(largest_size) + " 字节";
  }
  text += "; VPK 的 32 位偏移与长度最多只能描述 4 GiB";
  return text;
}

namespace {

// Step 5: the walk. Every regular file below `root`, at all depths, without
// following links; what cannot be read is left out without a message.
void walk(const fs::path& root, Tree& tree) {
  struct Pending {
    fs::path folder;
    std::string directory;  // tree string of the folder, "" for the root
  };
  std::vector<Pending> stack{{root, ""}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(current.folder, error);
    if (error) continue;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      const fs::directory_entry& entry = *it;
      std::error_code entry_error;
      const fs::file_status status = entry.symlink_status(entry_error);
      if (entry_error) continue;
      const std::string name = path_to_utf8(entry.path().filename());
      if (fs::is_directory(status)) {
        std::string directory = current.directory.empty() ? name : current.directory + "/" + name;
        std::replace(directory.begin(), directory.end(), '\\', '/');
        stack.push_back({entry.path(), std::move(directory)});
        continue;
      }
      if (!fs::is_regular_file(status)) continue;  // links, devices, pipes, sockets
      const std::uintmax_t size = entry.file_size(entry_error);
      if (entry_error) continue;
      const StemAndExtension parts = split_extension(name);
      // "name." has an empty extension, which the tree cannot hold (an empty
      // string ends a list): it is filed as having none.
      const std::string extension(parts.extension && !parts.extension->empty() ? *parts.extension : kNone);
      const std::string directory = current.directory.empty() ? std::string(kNone) : current.directory;
      tree[extension][directory].push_back({std::string(parts.stem), entry.path(), size});
    }
  }
}

// The order of step 7: descending by the UTF-8 bytes (std::string compares
// as unsigned char, a proper prefix being smaller).
std::vector<const std::string*> directories_in_order(const std::map<std::string, std::vector<PackFile>>& directories) {
  std::vector<const std::string*> order;
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (it->first != kNone) order.push_back(&it->first);
  }
  if (auto root = directories.find(std::string(kNone)); root != directories.end()) order.push_back(&root->first);
  return order;
}

struct PendingData {
  std::uint64_t offset_field;  // archive position of the entry-offset placeholder
  fs::path source;
  std::uint64_t walked_size;  // the size the walk found, for progress
};

// Steps 6 to 8: header and tree through the write buffer.
Expected<std::uint64_t> write_tree(Writer& writer, Tree& tree, std::vector<PendingData>& pending) {
  VPK_CHECK(writer.write_u32(kSignature));
  VPK_CHECK(writer.write_u32(kWrittenVersion));
  VPK_CHECK(writer.write_u32(0));  // tree size, filled in at the end (kTreeSizeOffset)
  for (auto ext = tree.rbegin(); ext != tree.rend(); ++ext) {
    VPK_CHECK(writer.write_tree_string(ext->first));
    for (const std::string* directory : directories_in_order(ext->second)) {
      VPK_CHECK(writer.write_tree_string(*directory));
      std::vector<PackFile>& files = ext->second[*directory];
      std::stable_sort(files.begin(), files.end(),
                       [](const PackFile& a, const PackFile& b) { return a.name > b.name; });
      for (const PackFile& file : files) {
        VPK_CHECK(writer.write_tree_string(file.name));
        VPK_CHECK(writer.write_u32(0));                      // CRC
        VPK_CHECK(writer.write_u16(0));                      // preload byte count
        VPK_CHECK(writer.write_u16(kEmbeddedArchiveIndex));  // archive index
        VPK_TRY(offset_field, writer.position());
        VPK_CHECK(writer.write_u32(0));                                      // entry offset, filled in with the data
        VPK_CHECK(writer.write_u32(static_cast<std::uint32_t>(file.size)));  // entry length, low 32 bits
        VPK_CHECK(writer.write_u16(kEntryTerminator));
        pending.push_back({offset_field, file.source, file.size});
      }
      VPK_CHECK(writer.write_nul());  // end of names
    }
    VPK_CHECK(writer.write_nul());  // end of paths
  }
  VPK_CHECK(writer.write_nul());  // end of extensions
  return writer.position();
}

// Counts the data written and reports it, when someone listens.
class PackProgress {
 public:
  PackProgress(const PackOptions& options, const std::vector<PendingData>& pending) : options_(options) {
    for (const PendingData& item : pending) total_ += item.walked_size;
  }
  void advance(std::uint64_t bytes) {
    done_ += bytes;
    if (options_.progress) options_.progress(done_, total_);
  }

 private:
  const PackOptions& options_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
};

// Step 9.3: the whole source, streamed (File::copy_to: in the kernel where
// the system can, else in chunks of 8192 bytes), in slices so that progress
// moves within a big file. Exactly `size` bytes (the size taken when the file
// was opened) are copied, so that the offsets of the files after it stay
// right; a file that shrank meanwhile fails with the end-of-file error.
Expected<void> copy_source(File& source, std::uint64_t size, File& archive, PackProgress& progress) {
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t slice = std::min(left, kCopySlice);
    VPK_TRY(copied, source.copy_to(archive, slice));
    if (copied < slice) return fail(std::string(kEofError));
    left -= slice;
    progress.advance(slice);
  }
  return {};
}

// Step 9: the data section, the placeholders filled in by seeking.
Expected<void> write_data(File& archive, std::uint64_t data_start, const std::vector<PendingData>& pending,
                          PackProgress& progress) {
  std::uint64_t end = data_start;
  std::uint64_t total = 0;
  for (const PendingData& item : pending) {
    VPK_TRY(source, File::open(item.source, File::Mode::Read));
    VPK_TRY(size, source.size());
    // The walk refused what 32 bits cannot address; a file that grew since
    // then is refused here rather than written as a broken archive.
    if (size >= kMaxDataSection || total + size > kMaxDataSection) {
      return fail(pack_too_large_error(total + size, path_to_utf8(item.source), size));
    }
    VPK_CHECK(archive.seek(item.offset_field));
    VPK_CHECK(archive.write_all(le32(static_cast<std::uint32_t>(total))));
    VPK_CHECK(archive.seek(end));
    VPK_CHECK(copy_source(source, size, archive, progress));
    end += size;
    total += size;
    VPK_CHECK(source.close());
  }
  return {};
}

}  // namespace

Expected<void> check_addressable(const Tree& tree) {
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  const PackFile* largest_file = nullptr;
  for (const auto& [extension, directories] : tree) {
    for (const auto& [directory, files] : directories) {
      for (const PackFile& file : files) {
        total += file.size;
        if (!largest_file || file.size > largest) {
          largest = file.size;
          largest_file = &file;
        }
      }
    }
  }
  if (largest >= kMaxDataSection || total > kMaxDataSection) {
    return fail(pack_too_large_error(total, path_to_utf8(largest_file->source), largest));
  }
  return {};
}

Expected<std::string> pack_vpk(const std::string& path) { return pack_vpk(path, PackOptions{}); }

Expected<std::string> pack_vpk(const std::string& path, const PackOptions& options) {
  const fs::path folder = path_from_utf8(path);
  std::error_code error;
  if (!fs::is_directory(fs::status(folder, error))) return fail("输入路径必须是文件夹");
  const std::optional<std::string> name = path_file_name(path);
  if (!name) return fail("无效的文件夹名称");
  const std::string archive_path = path_join(path_parent(path).value_or("."), utf8_lossy(*name) + ".vpk");

  Tree tree;
  walk(folder, tree);
  // Refused before the archive is created, so an earlier archive of that
  // name stays as it was.
  if (auto addressable = check_addressable(tree); !addressable) return std::move(addressable).take_error();

  auto file = File::open(path_from_utf8(archive_path), File::Mode::CreateTruncate);
  if (!file) return std::move(file).take_error();
  Writer writer(std::move(*file));
  std::vector<PendingData> pending;
  auto tree_end = write_tree(writer, tree, pending);
  if (!tree_end) return std::move(tree_end).take_error();
  tree.clear();
  auto archive = std::move(writer).into_file();
  if (!archive) return std::move(archive).take_error();
  const auto tree_size = static_cast<std::uint32_t>(*tree_end - kHeaderSizeV1);

  PackProgress progress(options, pending);
  if (auto data = write_data(*archive, *tree_end, pending, progress); !data) return std::move(data).take_error();
  if (auto sought = archive->seek(kTreeSizeOffset); !sought) return std::move(sought).take_error();
  if (auto written = archive->write_all(le32(tree_size)); !written) return std::move(written).take_error();
  if (auto closed = archive->close(); !closed) return std::move(closed).take_error();
  return "打包成功: " + utf8_lossy(archive_path);
}

}  // namespace korvalinde::vpk
