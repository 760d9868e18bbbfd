// Listing an archive's entries and checking their CRC-32.
#include <cstdio>
#include <string>

#include "vpk/archive.h"
#include "vpk/try.h"
#include "vpk/vpk.h"

namespace korvalinde::vpk {
namespace {

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

std::string mismatch_line(const std::string& entry, std::uint32_t recorded, std::uint32_t actual) {
  return "CRC 不匹配: " + utf8_lossy(entry) + " (记录 " + hex32(recorded) + ", 实际 " + hex32(actual) + ")";
}

}  // namespace

Expected<void> list_vpk(const std::string& path, const std::function<void(const ListedEntry&)>& each) {
  VPK_TRY(archive, Archive::open(path));
  return archive.walk([&](const TreeEntry& entry) -> Expected<void> {
    // Preload-only entries keep all their bytes in the directory file.
    const std::uint16_t index = entry.record.length == 0 ? kEmbeddedArchiveIndex : entry.record.archive_index;
    each(ListedEntry{entry_relative_path(entry), entry.size(), entry.record.crc, archive.part_label(index)});
    return {};
  });
}

Expected<VerifySummary> verify_vpk(const std::string& path, const std::function<void(const std::string&)>& mismatch) {
  VPK_TRY(archive, Archive::open(path));
  VerifySummary summary;
  // First the structure: every entry's data must be where the tree says,
  // whether or not there is a checksum to compare.
  VPK_CHECK(archive.walk([&](const TreeEntry& entry) -> Expected<void> {
    ++summary.entries;
    if (entry.record.crc != 0) summary.has_checksums = true;
    return archive.check_data(entry);
  }));
  if (!summary.has_checksums) return summary;
  VPK_CHECK(archive.walk([&](const TreeEntry& entry) -> Expected<void> {
    std::uint32_t crc = crc32_update(0, entry.preload);
    if (entry.record.length != 0) {
      VPK_CHECK(
          archive.read_data(entry.record, [&](std::span<const std::byte> data) { crc = crc32_update(crc, data); }));
    }
    if (crc != entry.record.crc) {
      ++summary.mismatches;
      mismatch(mismatch_line(entry_relative_path(entry), entry.record.crc, crc));
    }
    return {};
  }));
  return summary;
}

}  // namespace korvalinde::vpk
