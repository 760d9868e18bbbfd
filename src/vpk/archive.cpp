/*
 * Reads an archive's header and its three-level tree (extension, path, name), and resolves each
 * entry's archive index to a cached Part. A Part is the directory file's own data section or a
 * numbered sibling file. open must come first; walk then reads the tree through reader_, while
 * check_data, copy_data and read_data resolve parts lazily through part and seek_to_data. All
 * parts share a cap of kMaxOpenParts open handles. The file also holds the CRC helper and the
 * error texts for parts.
 */
#include "vpk/archive.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/path_text.h"
#include "vpk/paths.h"
#include "vpk/try.h"

namespace korvalinde::vpk {
namespace {

constexpr std::string_view kDirectorySuffix = "_dir.vpk";
constexpr std::string_view kPartExtension = ".vpk";
// Parts stay open between entries (their data is usually read part by part);
// a hostile tree may name thousands of them, so only this many at once.
constexpr std::size_t kMaxOpenParts = 16;
// Reading for checksums goes through a buffer of this size.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Computed at compile time so crc32_update can process one byte per table lookup. Each entry is
// one byte value run through eight shift-and-xor steps.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

// The record in its order; a wrong terminator is a broken tree.
Expected<EntryRecord> read_record(Reader& reader) {
  // All six fields, 18 bytes in total, are read before anything is stored. A bad terminator
  // therefore returns no partial record.
  EntryRecord record;
  VPK_TRY(crc, reader.read_u32());
  VPK_TRY(preload, reader.read_u16());
  VPK_TRY(index, reader.read_u16());
  VPK_TRY(offset, reader.read_u32());
  VPK_TRY(length, reader.read_u32());
  VPK_TRY(terminator, reader.read_u16());
  if (terminator != kEntryTerminator) return fail("VPK Tree 解析错误: Terminator 无效");
  record.crc = crc;
  record.preload_count = preload;
  record.archive_index = index;
  record.offset = offset;
  record.length = length;
  return record;
}

}  // namespace

// Inverting on entry and exit lets calls chain: starting from 0, feeding a and then b gives the
// same value as feeding a followed by b in one call.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) {
  crc = ~crc;
  for (std::byte b : data) crc = kCrcTable[(crc ^ std::to_integer<std::uint32_t>(b)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// With path "materials/x", name "a" and extension "vmt" this gives "materials/x/a.vmt". When the
// path is kNone it gives just "a.vmt".
std::string entry_relative_path(const TreeEntry& entry) {
  std::string relative;
  if (entry.path != kNone) {
    relative.append(entry.path);
    relative += '/';
  }
  relative.append(entry.name);
  relative += '.';
  relative.append(entry.extension);
  return relative;
}

std::optional<std::string> multipart_stem(std::string_view archive_path) {
  // Something must come before the suffix, so a file named only "_dir.vpk" has no stem.
  // "maps/pak01_dir.vpk" gives "maps/pak01".
  if (archive_path.size() <= kDirectorySuffix.size() || !archive_path.ends_with(kDirectorySuffix)) return std::nullopt;
  return std::string(archive_path.substr(0, archive_path.size() - kDirectorySuffix.size()));
}

std::string part_path(std::string_view stem, std::uint16_t archive_index) {
  char number[8];
  // %03u pads to three digits but never truncates: 7 gives "007" and 1234 gives "1234". Eight
  // bytes hold the largest 16-bit index plus the terminator.
  std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(archive_index));
  return std::string(stem) + "_" + number + std::string(kPartExtension);
}

std::string part_open_error(std::string_view part, std::string_view os_error) {
  return "无法打开 VPK 分卷 " + utf8_lossy(part) + ": " + std::string(os_error);
}

std::string part_too_short_error(std::string_view part, std::uint64_t part_size, std::string_view entry,
                                 std::uint64_t needed_end) {
  return "VPK 分卷不完整: " + utf8_lossy(part) + " 只有 " + std::to_string(part_size) + " 字节, 条目 " +
         utf8_lossy(entry) + " 需要到第 " + std::to_string(needed_end) + " 字节";
}

std::string external_archive_error(std::uint16_t archive_index) {
  return "不支持外部存档 (Archive Index: " + std::to_string(archive_index) + ")";
}

Archive::Archive(std::string path, Reader reader, std::uint64_t tree_start, std::uint64_t data_base)
    : path_(std::move(path)),
      stem_(multipart_stem(path_)),
      reader_(std::move(reader)),
      tree_start_(tree_start),
      data_base_(data_base) {}

Expected<Archive> Archive::open(const std::string& path) {
  VPK_TRY(file, File::open(path_from_utf8(path), File::Mode::Read));
  Reader reader(std::move(file));
  VPK_TRY(signature, reader.read_u32());
  if (signature != kSignature) return fail("无效的 VPK 文件签名");
  // The tree size is read before the version is looked at.
  VPK_TRY(version, reader.read_u32());
  VPK_TRY(tree_size, reader.read_u32());
  if (version == kVersion2) {
    for (int i = 0; i < 4; ++i) VPK_CHECK(reader.read_u32());  // section sizes, ignored
  } else if (version != kVersion1) {
    return fail("不支持的 VPK 版本: " + std::to_string(version));
  }
  // For version 1 the three u32 fields put the tree at byte 12, and version 2's four extra fields
  // put it at 28. The data section follows the tree directly, so a tree_size of 100 in version 1
  // gives a data base of 112.
  const std::uint64_t tree_start = reader.position();
  return Archive(path, std::move(reader), tree_start, tree_start + std::uint64_t{tree_size});
}

Expected<void> Archive::walk(const Visitor& visit) {
  // Each walk seeks back to the tree's start, so walks can be repeated. A terminating empty string
  // ends each level, and an empty extension ends the whole tree.
  VPK_CHECK(reader_.seek(tree_start_));
  for (;;) {
    VPK_TRY(extension, reader_.read_tree_string());
    if (extension.empty()) return {};
    for (;;) {
      VPK_TRY(path, reader_.read_tree_string());
      if (path.empty()) break;
      for (;;) {
        VPK_TRY(name, reader_.read_tree_string());
        if (name.empty()) break;
        VPK_TRY(record, read_record(reader_));
        // One buffer is reused for every entry, so the preload span handed to the visitor is
        // overwritten by the next entry.
        preload_.resize(record.preload_count);
        VPK_CHECK(reader_.read_exact(preload_));
        VPK_CHECK(visit(TreeEntry{extension, path, name, record, preload_}));
      }
    }
  }
}

Expected<Archive::Part*> Archive::part(const EntryRecord& record) {
  const std::uint16_t index = record.archive_index;
  if (auto found = parts_.find(index); found != parts_.end()) return &found->second;
  // The embedded part opens its own handle on path_. Data reads from inside a visitor therefore
  // never move reader_.
  Part part;
  if (index == kEmbeddedArchiveIndex) {
    part.path = path_;
    part.base = data_base_;
  } else if (stem_) {
    part.path = part_path(*stem_, index);
  } else {
    return fail(external_archive_error(index));
  }
  auto file = File::open(path_from_utf8(part.path), File::Mode::Read);
  if (!file) {
    if (index == kEmbeddedArchiveIndex) return std::move(file).take_error();
    return fail(part_open_error(part.path, file.error()));
  }
  VPK_TRY(size, file->size());
  part.size = size;
  // The size is recorded either way. Past the cap, the handle is dropped at the end of this call
  // and reopened later by seek_to_data.
  if (open_parts_ < kMaxOpenParts) {
    part.file = std::move(*file);
    ++open_parts_;
  }
  // std::map nodes do not move when other parts are inserted, so callers may keep this pointer.
  return &parts_.emplace(index, std::move(part)).first->second;
}

Expected<void> Archive::check_data(const TreeEntry& entry) {
  const EntryRecord& record = entry.record;
  // Without data the index is not looked at.
  if (record.length == 0) return {};
  const std::string relative = entry_relative_path(entry);
  VPK_TRY(found, part(record));
  const std::uint64_t start = found->base + record.offset;
  const std::uint64_t end = start + record.length;
  // With base 112, offset 40 and length 10, the end is 162, and the part must hold at least 162
  // bytes; an end exactly at the size passes.
  if (end <= found->size) return {};
  if (record.archive_index == kEmbeddedArchiveIndex) return fail(std::string(kEofError));
  return fail(part_too_short_error(found->path, found->size, relative, end));
}

Expected<void> Archive::seek_to_data(const EntryRecord& record, Part*& found) {
  VPK_TRY(located, part(record));
  found = located;
  if (!found->file) {
    if (open_parts_ >= kMaxOpenParts) {
      // At the cap, every handle is closed at once rather than one at a time. Paths and sizes stay
      // cached.
      for (auto& [index, other] : parts_) other.file.reset();
      open_parts_ = 0;
    }
    VPK_TRY(file, File::open(path_from_utf8(found->path), File::Mode::Read));
    found->file = std::move(file);
    ++open_parts_;
  }
  return found->file->seek(found->base + record.offset);
}

Expected<void> Archive::copy_data(const EntryRecord& record, File& target,
                                  const std::function<void(std::uint64_t)>& copied) {
  Part* found = nullptr;
  VPK_CHECK(seek_to_data(record, found));
  for (std::uint64_t left = record.length; left > 0;) {
    const std::uint64_t slice = std::min(left, kCopySlice);
    VPK_TRY(moved, found->file->copy_to(target, slice));
    if (moved < slice) return fail(std::string(kEofError));
    left -= slice;
    // Called only after a full slice has been copied, since a short copy fails first.
    if (copied) copied(slice);
  }
  return {};
}

Expected<void> Archive::read_data(const EntryRecord& record,
                                  const std::function<void(std::span<const std::byte>)>& sink) {
  Part* found = nullptr;
  VPK_CHECK(seek_to_data(record, found));
  // With a zero length no buffer is allocated and nothing is read, but seek_to_data still requires
  // the part to resolve.
  std::vector<std::byte> chunk(std::min<std::uint64_t>(record.length, kReadChunk));
  for (std::uint64_t left = record.length; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    // A read may return fewer bytes than asked; the loop passes on exactly those bytes and
    // continues. Only a read of zero counts as end of file.
    VPK_TRY(got, found->file->read(std::span(chunk.data(), want)));
    if (got == 0) return fail(std::string(kEofError));
    sink(std::span(chunk.data(), got));
    left -= got;
  }
  return {};
}

std::string Archive::part_label(std::uint16_t archive_index) const {
  const std::string shown = archive_index == kEmbeddedArchiveIndex ? path_
                            : stem_                                ? part_path(*stem_, archive_index)
                                                                   : "#" + std::to_string(archive_index);
  // Shows only the file name, falling back to the whole text when path_file_name yields none, as
  // it may for "#5".
  auto name = path_file_name(shown);
  return name ? *name : shown;
}

}  // namespace korvalinde::vpk
