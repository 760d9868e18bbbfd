// Multi-part archives ("<stem>_dir.vpk" with numbered parts beside it),
// listing, verifying and unpacking single entries. The archives are laid out
// here by a small writer of the tests' own, with a bitwise CRC-32 that shares
// nothing with the program's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vpk/archive.h"
#include "vpk/paths.h"
#include "vpk/vpk.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::as_created;
using testing::missing_file_text;
using testing::read_file;
using testing::tree_of;
using testing::write_file;
using Tree = std::map<std::string, std::string>;

// write() appends this part's data to "<stem>_dir.vpk" after the tree instead of writing a
// separate file. The value matches the 0x7FFF that the format test reads as kEmbeddedArchiveIndex.
constexpr std::uint16_t kInDirectory = 0x7FFF;

// This is a reflected CRC-32 with polynomial 0xEDB88320 and an all-ones start and final inversion.
// 0u - (crc & 1u) is an all-ones mask only when the low bit is set, so the polynomial is XORed in
// only then.
std::uint32_t bitwise_crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// u16 keeps the low 16 bits, and both u16 and u32 build little-endian byte strings.
std::string u16(std::uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string u32(std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }

// One file of the archive: where it goes and which part holds its data.
struct ArchivedFile {
  std::string extension, path, name;
  std::string content;
  // By default a file's data is kept in the directory file.
  std::uint16_t part = kInDirectory;
  std::size_t preload = 0;  // leading bytes of the content kept in the tree
};

// Lays out "<dir>/<stem>_dir.vpk" and its parts. Each part holds its files'
// data back to back; the tree groups files by extension, then path, in the
// order given. `crc` false writes 0 as this program's packer does.
struct MultiPart {
  std::vector<ArchivedFile> files;
  bool crc = true;
  // Edits applied to one entry's record, for hostile archives.
  std::map<std::size_t, std::uint32_t> offset_override;

  void write(const fs::path& dir, const std::string& stem = "test") const {
    // offsets[k] is the size of the file's part before its data is added, so an offset counts from
    // the start of its part. For the directory part it counts from the end of the tree.
    std::map<std::uint16_t, std::string> parts;
    std::vector<std::uint32_t> offsets;
    for (const ArchivedFile& f : files) {
      std::string& part = parts[f.part];
      offsets.push_back(static_cast<std::uint32_t>(part.size()));
      // The preload bytes are left out of the part because the record in the tree carries them.
      part += f.content.substr(f.preload);
    }
    std::string tree;
    // done marks files already written. The nested loops write an extension, then each path under
    // it, then the files that have both. Groups keep their first-seen order.
    std::vector<bool> done(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (done[i]) continue;
      tree += files[i].extension + '\0';
      for (std::size_t j = i; j < files.size(); ++j) {
        if (done[j] || files[j].extension != files[i].extension) continue;
        tree += files[j].path + '\0';
        for (std::size_t k = j; k < files.size(); ++k) {
          const ArchivedFile& f = files[k];
          if (done[k] || f.extension != files[i].extension || f.path != files[j].path) continue;
          done[k] = true;
          const std::string data = f.content.substr(f.preload);
          const std::uint32_t offset = offset_override.contains(k) ? offset_override.at(k) : offsets[k];
          // Each record is the name and a NUL, then 18 bytes: CRC of the whole content (preload
          // included), preload size, part, offset, length of the non-preload bytes and the 0xFFFF
          // terminator. The preload bytes follow.
          tree += f.name + '\0' + u32(crc ? bitwise_crc32(f.content) : 0) + u16(f.preload) + u16(f.part) + u32(offset) +
                  u32(static_cast<std::uint32_t>(data.size())) + u16(0xFFFF) + f.content.substr(0, f.preload);
        }
        // An empty name ends the files of this path.
        tree += '\0';
      }
      // An empty path ends this extension.
      tree += '\0';
    }
    // An empty extension ends the tree.
    tree += '\0';
    // The header is 12 bytes: the signature, version 1 and the tree size. Tree offsets elsewhere
    // in these tests start after these 12 bytes.
    const std::string header = u32(0x55AA1234) + u32(1) + u32(static_cast<std::uint32_t>(tree.size()));
    write_file(dir / (stem + "_dir.vpk"), header + tree + parts[kInDirectory]);
    for (const auto& [index, data] : parts) {
      // The part files are named through the program's own part_path, keeping only the file name
      // so they land in dir.
      if (index != kInDirectory) write_file(dir / fs::path(part_path(stem, index)).filename(), data);
    }
  }
};

// The archive the modder tried: test_dir.vpk with parts 001 and 099, some
// data in the directory file itself and a file with preload bytes.
MultiPart three_parts() {
  // A path of " " puts the file at the top level, as kThreePartsUnpacked shows for readme.txt. An
  // extension of " " produces the name "vscript. ".
  return MultiPart{{
      {"vmt", "materials/models", "box", "VMT in part one"},  // part set below
      {"vmt", "materials/models", "crate", "crate material"},
      {"mdl", "models", "crate", std::string(20000, 'M') + "end"},
      {"txt", " ", "readme", "in the directory file"},
      {"wav", "sound", "boom", "PRELOAD+rest in part 99"},
      {" ", "scripts", "vscript", "no extension"},
  }};
}

MultiPart three_parts_laid_out() {
  MultiPart archive = three_parts();
  // Part 001 gets box (15 bytes at 0), crate.mdl (20003 bytes at 15) and vscript. Part 099 gets
  // crate.vmt (14 bytes at 0) and boom's 15 non-preload bytes at 14, so it is 29 bytes long.
  // readme stays in the directory file.
  archive.files[0].part = 1;
  archive.files[1].part = 99;
  archive.files[2].part = 1;
  archive.files[4].part = 99;
  // The 8 bytes "PRELOAD+" are kept in the tree, and the remaining 15 of the 23 go to part 99.
  archive.files[4].preload = 8;
  archive.files[5].part = 1;
  return archive;
}

// tree_of maps each folder to "<dir>". The entry with the space extension is compared through
// as_created.
const Tree kThreePartsUnpacked = {{"materials/", "<dir>"},
                                  {"materials/models/", "<dir>"},
                                  {"materials/models/box.vmt", "VMT in part one"},
                                  {"materials/models/crate.vmt", "crate material"},
                                  {"models/", "<dir>"},
                                  {"models/crate.mdl", std::string(20000, 'M') + "end"},
                                  {"readme.txt", "in the directory file"},
                                  {"scripts/", "<dir>"},
                                  {as_created("scripts/vscript. "), "no extension"},
                                  {"sound/", "<dir>"},
                                  {"sound/boom.wav", "PRELOAD+rest in part 99"}};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the command-line entry point with string streams for output and errors. terminal says
// whether errors count as going to a terminal.
Outcome cli(const std::vector<std::string>& args, bool terminal = false) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err, terminal);
  return {status, out.str(), err.str()};
}

TEST(MultiPart, UnpacksByteExactFromEveryPart) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  const fs::path archive = dir / "test_dir.vpk";
  auto result = unpack_vpk(archive.string());
  ASSERT_TRUE(result) << result.error();
  // The output folder is the archive path without ".vpk", so "test_dir" sits beside the parts.
  EXPECT_EQ(*result, "解包成功: " + (dir / "test_dir").string());
  EXPECT_EQ(tree_of(dir / "test_dir"), kThreePartsUnpacked);
}

TEST(MultiPart, NamingRules) {
  EXPECT_EQ(multipart_stem("/mods/pak01_dir.vpk"), "/mods/pak01");
  // Only a name ending in "_dir.vpk" with a stem before it is taken as multi-part. Part numbers
  // are padded to three digits and longer numbers are kept whole.
  EXPECT_EQ(multipart_stem("pak01.vpk"), std::nullopt);
  EXPECT_EQ(multipart_stem("_dir.vpk"), std::nullopt);  // no stem
  EXPECT_EQ(part_path("/mods/pak01", 0), "/mods/pak01_000.vpk");
  EXPECT_EQ(part_path("pak01", 99), "pak01_099.vpk");
  EXPECT_EQ(part_path("pak01", 1234), "pak01_1234.vpk");
}

// Everything found while checking the tree and the parts: the message, and
// nothing created at all.
TEST(MultiPart, ABrokenSetIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(MultiPart&)> edit_archive;
    std::function<void(const fs::path&)> edit_files;
    std::function<std::string(const fs::path&)> message;
  };
  // Each case breaks one thing, either in the laid-out archive before writing or in the written
  // files, and gives the exact message that must result.
  const std::vector<Case> cases = {
      {"missing part",
       {},
       [](const fs::path& d) { fs::remove(d / "test_099.vpk"); },
       [](const fs::path& d) { return part_open_error((d / "test_099.vpk").string(), missing_file_text()); }},
      {"short part",
       {},
       [](const fs::path& d) { fs::resize_file(d / "test_001.vpk", 20000); },
       [](const fs::path& d) {
         // The part has been cut to 20000 bytes, but crate.mdl needs offset 15 plus length 20003.
         return part_too_short_error((d / "test_001.vpk").string(), 20000, "models/crate.mdl", 15 + 20003);
       }},
      {"entry past its part's end",
       [](MultiPart& a) { a.offset_override[1] = 0xFFFFFFF0u; },
       {},
       [](const fs::path& d) {
         // The override lands on crate.vmt, which is 14 bytes in the 29-byte part 099. The end is
         // computed in 64 bits, so 0xFFFFFFF0 + 14 does not wrap.
         return part_too_short_error((d / "test_099.vpk").string(), 14 + 15, "materials/models/crate.vmt",
                                     0xFFFFFFF0ull + 14);
       }},
      {"entry past the directory file's end",
       [](MultiPart& a) { a.offset_override[3] = 1000; },
       {},
       [](const fs::path&) { return std::string("failed to fill whole buffer"); }},
      {"traversal in a part",
       [](MultiPart& a) { a.files[5].path = "scripts/../../.."; },
       {},
       [](const fs::path&) { return entry_escape_error("scripts/../../..", "vscript", " "); }},
      {"traversal in a name",
       [](MultiPart& a) { a.files[0].name = "..\\..\\box"; },
       {},
       [](const fs::path&) { return entry_escape_error("materials/models", "..\\..\\box", "vmt"); }},
  };
  // Each case gets a new folder. The snapshot taken after writing includes the archive files, so
  // an unchanged tree proves nothing was created.
  for (const Case& c : cases) {
    TempDir dir;
    MultiPart archive = three_parts_laid_out();
    if (c.edit_archive) c.edit_archive(archive);
    archive.write(dir.path());
    if (c.edit_files) c.edit_files(dir.path());
    const Tree before = tree_of(dir.path());
    auto result = unpack_vpk((dir / "test_dir.vpk").string());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.message(dir.path())) << c.what;
    EXPECT_EQ(tree_of(dir.path()), before) << c.what;
  }
}

TEST(MultiPart, AnArchiveNotNamedDirKeepsRefusingExternalIndexes) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  fs::rename(dir / "test_dir.vpk", dir / "test.vpk");
  auto result = unpack_vpk((dir / "test.vpk").string());
  ASSERT_FALSE(result);
  // Without the "_dir.vpk" name there are no parts to look in, so the first record that points to
  // part 1 is refused.
  EXPECT_EQ(result.error(), "不支持外部存档 (Archive Index: 1)");
  EXPECT_FALSE(fs::exists(dir / "test"));
}

TEST(MultiPart, OnlyUnpacksTheNamedEntries) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  const std::string archive = (dir / "test_dir.vpk").string();
  // --only takes backslash separators, and "scripts/vscript" selects the entry whose extension is
  // a space.
  const Outcome run =
      cli({"unpack", archive, "--only", "sound/boom.wav", "materials\\models\\box.vmt", "scripts/vscript"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "解包成功: " + (dir / "test_dir").string() + "\n");
  EXPECT_EQ(tree_of(dir / "test_dir"), (Tree{{"materials/", "<dir>"},
                                             {"materials/models/", "<dir>"},
                                             {"materials/models/box.vmt", "VMT in part one"},
                                             {"scripts/", "<dir>"},
                                             {as_created("scripts/vscript. "), "no extension"},
                                             {"sound/", "<dir>"},
                                             {"sound/boom.wav", "PRELOAD+rest in part 99"}}));
}

TEST(MultiPart, OnlyNeedsJustThePartsOfTheNamedEntries) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  // With part 099 gone the run still succeeds, because the selected entries need only the
  // directory file and part 001.
  fs::remove(dir / "test_099.vpk");
  UnpackOptions options;
  options.only = {"readme.txt", "models/crate.mdl"};
  auto result = unpack_vpk((dir / "test_dir.vpk").string(), options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(tree_of(dir / "test_dir"), (Tree{{"models/", "<dir>"},
                                             {"models/crate.mdl", std::string(20000, 'M') + "end"},
                                             {"readme.txt", "in the directory file"}}));
}

TEST(MultiPart, OnlyWithAPathThatNamesNoEntryCreatesNothing) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  // One unknown path fails the whole run before the output folder is made, even though readme.txt
  // exists.
  const Outcome run = cli({"unpack", (dir / "test_dir.vpk").string(), "--only", "readme.txt", "nope/none.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "VPK 中没有这个文件: nope/none.txt\n");
  EXPECT_FALSE(fs::exists(dir / "test_dir"));
}

TEST(MultiPart, ListShowsPathSizeCrcAndPart) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  const Outcome run = cli({"list", (dir / "test_dir.vpk").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // Each line holds the path, the full size with preload bytes, the CRC as eight lowercase hex
  // digits and the name of the file holding the data.
  auto line = [](const std::string& path, const std::string& content, const std::string& part) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", bitwise_crc32(content));
    return path + "\t" + std::to_string(content.size()) + "\t" + crc + "\t" + part + "\n";
  };
  // The lines follow the tree's order of extension groups, not alphabetical order, so the
  // space-extension entry comes last.
  EXPECT_EQ(run.out, line("materials/models/box.vmt", "VMT in part one", "test_001.vpk") +
                         line("materials/models/crate.vmt", "crate material", "test_099.vpk") +
                         line("models/crate.mdl", std::string(20000, 'M') + "end", "test_001.vpk") +
                         line("readme.txt", "in the directory file", "test_dir.vpk") +
                         line("sound/boom.wav", "PRELOAD+rest in part 99", "test_099.vpk") +
                         line("scripts/vscript. ", "no extension", "test_001.vpk"));
}

TEST(MultiPart, VerifyPassesAnIntactArchiveAndCatchesOneFlippedByte) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  const std::string archive = (dir / "test_dir.vpk").string();
  const Outcome intact = cli({"verify", archive});
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, "校验通过: " + archive + " (6 个条目)\n");

  // One byte in the middle of models/crate.mdl, in part one.
  std::string part = read_file(dir / "test_001.vpk");
  // Part 001 holds box's 15 bytes before crate.mdl, so this flips byte 10000 of crate.mdl.
  part[15 + 10000] ^= 0x01;
  write_file(dir / "test_001.vpk", part);
  const Outcome flipped = cli({"verify", archive});
  EXPECT_EQ(flipped.status, 1);
  EXPECT_EQ(flipped.out, "");
  char line[128];
  std::string bad = std::string(20000, 'M') + "end";
  bad[10000] ^= 0x01;
  // The message shows both the CRC recorded in the tree and the CRC of the data as read. The
  // summary counts the mismatches against all entries.
  std::snprintf(line, sizeof line, "CRC 不匹配: models/crate.mdl (记录 %08x, 实际 %08x)\n",
                bitwise_crc32(std::string(20000, 'M') + "end"), bitwise_crc32(bad));
  EXPECT_EQ(flipped.err, line + ("校验失败: " + archive + " (1 / 6 个条目不匹配)\n"));
}

TEST(MultiPart, VerifyReportsAnArchiveWithoutChecksums) {
  TempDir dir;
  MultiPart archive = three_parts_laid_out();
  archive.crc = false;
  archive.write(dir.path());
  const std::string path = (dir / "test_dir.vpk").string();
  const Outcome run = cli({"verify", path});
  EXPECT_EQ(run.status, 0) << run.err;
  // With every recorded CRC 0 the run reports that it cannot verify, and it exits 0.
  EXPECT_EQ(run.out, "没有校验和: " + path + " 的 6 个条目的 CRC 都是 0, 无法校验\n");
  // Missing data is still found, checksums or not.
  fs::remove(dir / "test_001.vpk");
  EXPECT_EQ(cli({"verify", path}).status, 1);
}

TEST(MultiPart, ProgressCountsUpToTheTotalOfTheSelectedEntries) {
  TempDir dir;
  three_parts_laid_out().write(dir.path());
  std::uint64_t total_seen = 0, last = 0;
  bool monotonic = true;
  UnpackOptions options;
  options.only = {"models/crate.mdl", "sound/boom.wav"};
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    monotonic = monotonic && done >= last;
    last = done;
    total_seen = total;
  };
  ASSERT_TRUE(unpack_vpk((dir / "test_dir.vpk").string(), options));
  EXPECT_TRUE(monotonic);
  // The total covers only the selected entries with their preload bytes: 20003 for crate.mdl plus
  // 23 for boom.wav.
  EXPECT_EQ(total_seen, 20003u + 23u);
  EXPECT_EQ(last, total_seen);
}

// The progress line appears only on a terminal and only past 100 MiB. The big
// part is sparse, so the test costs little disk.
TEST(MultiPart, AProgressLineOnlyForBigArchivesOnATerminal) {
  TempDir dir;
  // Both files are in part 1 and checksums are off. "small" stores one byte, and "big" starts
  // empty and has its record enlarged below.
  MultiPart archive{{{"bin", " ", "small", "x", 1}, {"bin", " ", "big", "", 1}}, false};
  archive.write(dir.path());
  const std::uint64_t big = kProgressThreshold + 1;
  {
    std::string tree = read_file(dir / "test_dir.vpk");
    // The second record's length field: header 12, "bin\0 \0", "small\0" + 18 + "big\0".
    const std::size_t length_at = 12 + 6 + 6 + 18 + 4 + 12;
    tree.replace(length_at, 4, u32(static_cast<std::uint32_t>(big)));
    // big's offset is set to 1, right after small's single byte.
    tree.replace(length_at - 4, 4, u32(1));
    write_file(dir / "test_dir.vpk", tree);
    // Part 001 is grown to the offset plus the length, leaving a sparse file.
    fs::resize_file(dir / "test_001.vpk", 1 + big);
  }
  const std::string path = (dir / "test_dir.vpk").string();
  const Outcome piped = cli({"unpack", path}, false);
  EXPECT_EQ(piped.status, 0) << piped.err;
  // When output is not a terminal no progress is written, however large the archive.
  EXPECT_EQ(piped.err, "");
  fs::remove_all(dir / "test_dir");
  const Outcome terminal = cli({"unpack", path}, true);
  EXPECT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_NE(terminal.err.find("\r解包中 100% (100 / 100 MiB)"), std::string::npos) << terminal.err;
  EXPECT_EQ(terminal.err.back(), '\r');  // the line is cleared again
  EXPECT_EQ(fs::file_size(dir / "test_dir" / "big.bin"), big);
  fs::remove_all(dir / "test_dir");
  // A missing archive on a terminal writes only the error line, with no progress text.
  const Outcome small = cli({"unpack", (dir / "nothing_dir.vpk").string()}, true);
  EXPECT_EQ(small.err, missing_file_text() + "\n");
}

TEST(Crc32, MatchesTheStandardCheckValues) {
  const std::string check = "123456789";
  // The update starts from 0 and gives the standard check value for "123456789". An empty span
  // leaves 0.
  EXPECT_EQ(crc32_update(0, std::as_bytes(std::span(check.data(), check.size()))), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, {}), 0u);
  const std::string text(100000, 'z');
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  // Splitting the input at 777 and chaining the updates must equal the bitwise CRC of the whole
  // text.
  EXPECT_EQ(crc32_update(crc32_update(0, bytes.first(777)), bytes.subspan(777)), bitwise_crc32(text));
}

}  // namespace
}  // namespace korvalinde::vpk
