#pragma once
// Reading an archive's directory and the data its entries point at, for
// unpacking, listing and verifying.
//
// An archive is either a single file (header, tree, data) or a multi-part
// set: a directory file "<stem>_dir.vpk" whose entries name, by archive
// index k, the part "<stem>_<k, at least 3 digits>.vpk" beside it, where the
// entry offset counts from the part's first byte. The index 0x7FFF always
// means the directory file's own data section.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/file.h"
#include "vpk/format.h"

namespace korvalinde::vpk {

// The 18-byte record that follows each name in the tree.
struct EntryRecord {
  std::uint32_t crc = 0;
  std::uint16_t preload_count = 0;
  std::uint16_t archive_index = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// One entry as the walk meets it; the views live until the visitor returns.
struct TreeEntry {
  std::string_view extension;
  std::string_view path;
  std::string_view name;
  EntryRecord record;
  std::span<const std::byte> preload;

  std::uint64_t size() const { return preload.size() + std::uint64_t{record.length}; }
};

// Where unpacking puts the entry below the output folder, "/"-separated:
// P (unless " ") / N.E. This is also the name that list prints and that
// --only selects by.
std::string entry_relative_path(const TreeEntry& entry);

// "…/pak01" for "…/pak01_dir.vpk"; none for an archive not named that way.
std::optional<std::string> multipart_stem(std::string_view archive_path);
// "<stem>_007.vpk" for index 7.
std::string part_path(std::string_view stem, std::uint16_t archive_index);

// The messages of a part that cannot serve an entry.
std::string part_open_error(std::string_view part, std::string_view os_error);
std::string part_too_short_error(std::string_view part, std::uint64_t part_size, std::string_view entry,
                                 std::uint64_t needed_end);
std::string external_archive_error(std::uint16_t archive_index);

// The standard (zlib, IEEE 802.3) CRC-32, continued from `crc` over `data`.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data);

class Archive {
 public:
  // Opens the archive and reads its header: the documented failures for a
  // missing file, a wrong signature, an unknown version or a short header.
  static Expected<Archive> open(const std::string& path);

  using Visitor = std::function<Expected<void>(const TreeEntry&)>;
  // Walks the whole tree from its start, in tree order; the first failure of
  // the tree or of the visitor stops the walk. Memory stays bounded: one
  // string of each level and one entry's preload at a time.
  Expected<void> walk(const Visitor& visit);

  // Checks that the entry's data lies inside the part that holds it: the
  // directory file's data section (else the end-of-file error) or its
  // numbered part (else a message naming the part). An external index in an
  // archive that is not "_dir.vpk" is refused as unsupported.
  Expected<void> check_data(const TreeEntry& entry);
  // Streams the entry's data (not its preload) to `target`'s position, in
  // slices, calling `copied(n)` after each. Fails with the end-of-file error
  // when the part turns out shorter than the entry says.
  Expected<void> copy_data(const EntryRecord& record, File& target,
                           const std::function<void(std::uint64_t)>& copied = {});
  // Hands the entry's data to `sink` in bounded chunks.
  Expected<void> read_data(const EntryRecord& record, const std::function<void(std::span<const std::byte>)>& sink);

  // The file that holds an entry's data, for display: the archive itself,
  // its numbered part, or "#k" for an external index without a part name.
  std::string part_label(std::uint16_t archive_index) const;

 private:
  struct Part {
    std::string path;
    std::uint64_t base = 0;  // where offset 0 lies in the file
    std::uint64_t size = 0;
    std::optional<File> file;
  };

  Archive(std::string path, Reader reader, std::uint64_t tree_start, std::uint64_t data_base);
  Expected<Part*> part(const EntryRecord& record);
  Expected<void> seek_to_data(const EntryRecord& record, Part*& part);

  std::string path_;
  std::optional<std::string> stem_;
  Reader reader_;
  std::uint64_t tree_start_ = 0;
  std::uint64_t data_base_ = 0;
  std::map<std::uint16_t, Part> parts_;
  std::size_t open_parts_ = 0;
  std::vector<std::byte> preload_;
};

}  // namespace korvalinde::vpk
