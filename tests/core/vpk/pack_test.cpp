// Packing, byte for byte against the committed fixtures
// (tests/fixtures/vpk/packed, computed independently by make_fixtures.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "vpk/format.h"
#include "vpk/pack_internal.h"
#include "vpk/vpk.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::fixture;
using testing::read_file;
using testing::write_file;

// The folders of make_fixtures.py's PACKED_FOLDERS.
const std::map<std::string, std::map<std::string, std::string>>& packed_folders() {
  // Built once on first call and returned by reference. Each folder maps '/'-separated relative
  // paths to their contents, and the same table feeds make_folder, the byte-for-byte fixture check
  // and the listing tests, so any change here must also be matched by the committed .vpk fixtures.
  // The archive.tar.gz content is built with an explicit length of 16 so that its embedded zero
  // bytes are kept rather than ending the string at the first one.
  static const std::map<std::string, std::map<std::string, std::string>> folders{
      {"empty", {}},
      {"ab", {{"a.txt", "AAA"}, {"b.txt", "BBBBB"}}},
      {"mixed",
       {{"README", "readme\n"},
        {".gitignore", "*.o\n"},
        {"archive.tar.gz", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)},
        {"models/props/box.mdl", "MDL"},
        {"materials/box.vmt", "VMT"},
        {"materials/skins/box.vmt", "VMT2"},
        {"a.txt", "AAA"},
        {"b.txt", "BBBBB"},
        {"upper.TXT", "U"},
        {"docs/c.txt", "C"},
        {"zz/empty.txt", ""},
        {"docs/notes.", "trailing dot"}}},
  };
  return folders;
}

// Writes the named table folder under parent and returns its path; std::map::at throws
// std::out_of_range for a name that is not in the table.
fs::path make_folder(const fs::path& parent, const std::string& name) {
  const fs::path folder = parent / name;
  // Created explicitly because the "empty" folder has no files whose writing would bring it into
  // being.
  fs::create_directories(folder);
  for (const auto& [rel, content] : packed_folders().at(name)) write_file(folder / rel, content);
  return folder;
}

// One entry of an archive, as read back for assertions.
struct Listed {
  // extension, path and name are the three tree strings under which the entry was filed; offset
  // and length locate its bytes in the data that follows the tree.
  std::string extension, path, name;
  std::uint32_t offset, length;
  // Defaulted equality compares all five fields, so comparing whole vectors also checks the order
  // of entries and every offset.
  bool operator==(const Listed&) const = default;
};
// Lets gtest print a mismatching entry as {ext|path|name @offset+length} instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Listed& e) {
  return out << "{" << e.extension << "|" << e.path << "|" << e.name << " @" << e.offset << "+" << e.length << "}";
}

// Walks the tree as three nested levels (extension, then path, then name), each level ended by an
// empty string, and returns the entries in file order. Fields that the packer always writes the
// same way are asserted instead of returned.
std::vector<Listed> list(const fs::path& archive) {
  auto file = File::open(archive, File::Mode::Read);
  // EXPECT rather than ASSERT, since gtest's ASSERT_* macros can only be used in functions
  // returning void.
  EXPECT_TRUE(file);
  Reader reader(std::move(*file));
  EXPECT_EQ(*reader.read_u32(), kSignature);
  // Version 1 is always written; the third u32, the tree size, is skipped because the loops find
  // the end of the tree by its terminators.
  EXPECT_EQ(*reader.read_u32(), 1u);
  (void)*reader.read_u32();
  std::vector<Listed> entries;
  // Each read_tree_string consumes one zero-terminated string; an empty one closes the current
  // level, so three empties in a row end the tree.
  for (std::string ext; !(ext = *reader.read_tree_string()).empty();) {
    for (std::string path; !(path = *reader.read_tree_string()).empty();) {
      for (std::string name; !(name = *reader.read_tree_string()).empty();) {
        EXPECT_EQ(*reader.read_u32(), 0u);  // CRC
        EXPECT_EQ(*reader.read_u16(), 0u);  // no preload
        EXPECT_EQ(*reader.read_u16(), kEmbeddedArchiveIndex);
        const std::uint32_t offset = *reader.read_u32();
        const std::uint32_t length = *reader.read_u32();
        // Every entry closes with kEntryTerminator after its 18 bytes of fields.
        EXPECT_EQ(*reader.read_u16(), kEntryTerminator);
        entries.push_back({ext, path, name, offset, length});
      }
    }
  }
  return entries;
}

// Each folder is packed in a fresh temporary directory; the archive is written beside the folder,
// named after it with ".vpk", and the success text ends with that path.
TEST(Pack, EachFixtureFolderGivesExactlyTheCommittedBytes) {
  for (const auto& [name, files] : packed_folders()) {
    TempDir dir;
    const fs::path folder = make_folder(dir.path(), name);
    auto result = pack_vpk(folder.string());
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_EQ(*result, "打包成功: " + (dir / (name + ".vpk")).string());
    EXPECT_EQ(read_file(dir / (name + ".vpk")), read_file(fixture("packed/" + name + ".vpk"))) << name;
  }
}

// The callback gets (bytes written so far, total found by the walk) after each file. For "ab" the
// total is 3 + 5 = 8, and because names are filed in descending order the reports are 5 and then
// 8.
TEST(Pack, ReportsTheDataWrittenAgainstTheTotalTheWalkFound) {
  TempDir dir;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  PackOptions options;
  options.progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
  ASSERT_TRUE(pack_vpk(make_folder(dir.path(), "ab").string(), options));
  // b.txt's five bytes are written first, then a.txt's three.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 8}, {8, 8}}));
}

// 13 bytes: a 12-byte header of three u32 values (as list reads them), plus the one empty string
// that ends the extension level of an empty tree.
TEST(Pack, AnEmptyFolderGivesA13ByteArchive) {
  TempDir dir;
  ASSERT_TRUE(pack_vpk(make_folder(dir.path(), "empty").string()));
  EXPECT_EQ(read_file(dir / "empty.vpk"), testing::hex("34 12 aa 55  01 00 00 00  01 00 00 00  00"));
}

// Worked tree size: "txt\0" is 4 bytes, " \0" is 2, each entry is a 2-byte name plus 18 bytes of
// fields (20 each, 40 for both), and three closing zeros add 3, giving 49. The data follows the
// tree in tree order, so b sits at offset 0 and a at 0 + 5 = 5.
TEST(Pack, TwoFilesAreWrittenBThenAWithBsDataFirst) {
  TempDir dir;
  ASSERT_TRUE(pack_vpk(make_folder(dir.path(), "ab").string()));
  EXPECT_EQ(read_file(dir / "ab.vpk"),
            testing::hex("34 12 aa 55  01 00 00 00  31 00 00 00"                              // header, tree size 49
                         "74 78 74 00  20 00"                                                 // "txt", " "
                         "62 00  00 00 00 00  00 00  ff 7f  00 00 00 00  05 00 00 00  ff ff"  // b @0 +5
                         "61 00  00 00 00 00  00 00  ff 7f  05 00 00 00  03 00 00 00  ff ff"  // a @5 +3
                         "00 00 00"                     // ends of names, paths, extensions
                         "42 42 42 42 42  41 41 41"));  // BBBBB AAA
}

// The extension is what follows the last dot unless that dot comes first, a missing extension or a
// root path is filed as " ", and every level is sorted in descending byte order. Offsets
// accumulate in that order, so the empty zz/empty.txt and docs/c.txt share offset 7.
TEST(Pack, NamesExtensionsAndPathsAreFiledAsThePartSays) {
  TempDir dir;
  ASSERT_TRUE(pack_vpk(make_folder(dir.path(), "mixed").string()));
  const std::vector<Listed> expected{
      // Extensions descending by bytes: vmt, txt, mdl, gz, TXT, " ". Paths descending, " " last.
      {"vmt", "materials/skins", "box", 0, 4},
      {"vmt", "materials", "box", 4, 3},
      {"txt", "zz", "empty", 7, 0},
      {"txt", "docs", "c", 7, 1},
      {"txt", " ", "b", 8, 5},
      {"txt", " ", "a", 13, 3},
      {"mdl", "models/props", "box", 16, 3},
      {"gz", " ", "archive.tar", 19, 16},
      {"TXT", " ", "upper", 35, 1},
      {" ", "docs", "notes", 36, 12},  // "notes." has an empty extension: filed as none
      {" ", " ", "README", 48, 7},
      {" ", " ", ".gitignore", 55, 4},
  };
  // Comparing the full listing checks filing, order and offsets together: any reordering would
  // shift every later offset.
  EXPECT_EQ(list(dir / "mixed.vpk"), expected);
}

// Sorting by bytes keeps case apart: 'x' (0x78) is above 'X' (0x58), so "txt" comes before "Txt",
// which comes before "TXT".
TEST(Pack, UpperCaseExtensionsAreNotFolded) {
  if (kWindowsPathRules) GTEST_SKIP() << "a Windows folder cannot hold a.TXT beside a.txt";
  TempDir dir;
  write_file(dir / "case" / "a.TXT", "1");
  write_file(dir / "case" / "a.txt", "2");
  write_file(dir / "case" / "b.Txt", "3");
  ASSERT_TRUE(pack_vpk((dir / "case").string()));
  const auto entries = list(dir / "case.vpk");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].extension, "txt");
  EXPECT_EQ(entries[1].extension, "Txt");
  EXPECT_EQ(entries[2].extension, "TXT");
}

// A second pack must replace the 100000-byte leftover rather than write over its start. The names
// are unchanged, so the tree stays at 49 bytes, and the data is now "B" followed by "AAA".
TEST(Pack, PackingAgainOverwritesTheArchive) {
  TempDir dir;
  const fs::path folder = make_folder(dir.path(), "ab");
  ASSERT_TRUE(pack_vpk(folder.string()));
  write_file(dir / "ab.vpk", std::string(100000, 'z'));  // longer than the new archive
  write_file(folder / "b.txt", "B");
  ASSERT_TRUE(pack_vpk(folder.string()));
  const std::string archive = read_file(dir / "ab.vpk");
  // 12 header bytes + 49 tree bytes + 4 data bytes; any tail left from the longer file would show
  // up here.
  EXPECT_EQ(archive.size(), 12u + 49u + 4u);
  EXPECT_EQ(archive.substr(archive.size() - 4), "BAAA");
}

// A regular file, a missing path and an empty string are all refused with the same message, and
// nothing is written next to the file.
TEST(Pack, AFileOrAMissingPathIsNotAFolder) {
  TempDir dir;
  write_file(dir / "file.txt", "x");
  EXPECT_EQ(pack_vpk((dir / "file.txt").string()).error(), "输入路径必须是文件夹");
  EXPECT_EQ(pack_vpk((dir / "missing").string()).error(), "输入路径必须是文件夹");
  EXPECT_EQ(pack_vpk("").error(), "输入路径必须是文件夹");
  EXPECT_FALSE(fs::exists(dir / "file.txt.vpk"));
}

// Neither "/" nor a path ending in ".." has a last name component to name the archive with, so
// packing stops before anything is written.
TEST(Pack, ARootOrAPathEndingInDotDotHasNoFolderName) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  EXPECT_EQ(pack_vpk("/").error(), "无效的文件夹名称");
  EXPECT_EQ(pack_vpk((dir / "sub" / "..").string()).error(), "无效的文件夹名称");
}

// A trailing "/" or "/." is dropped when the archive name is formed, so both runs write
// dir/ab.vpk.
TEST(Pack, TrailingSeparatorsAndDotsBelongToTheFolder) {
  TempDir dir;
  const fs::path folder = make_folder(dir.path(), "ab");
  auto result = pack_vpk(folder.string() + "/");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "打包成功: " + (dir / "ab.vpk").string());
  // Removed so that the second run has to create the archive itself.
  fs::remove(dir / "ab.vpk");
  result = pack_vpk(folder.string() + "/.");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "打包成功: " + (dir / "ab.vpk").string());
}

// Bytes that do not decode as UTF-8 become U+FFFD (EF BF BD) in the archive's own name and in tree
// paths, names and extensions alike.
TEST(Pack, NamesThatAreNotUtf8AreConvertedWithReplacementCharacters) {
  if (kWindowsPathRules) GTEST_SKIP() << "Windows names are UTF-16: there are no undecodable bytes";
  TempDir dir;
  write_file(dir / "bad\xFF" / "x\xFE.t\xFFt", "1");
  write_file(dir / "bad\xFF" / "sub\xC3" / "y.txt", "2");
  auto result = pack_vpk((dir / "bad\xFF").string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "打包成功: " + (dir / "bad\xEF\xBF\xBD.vpk").string());
  const auto entries = list(dir / "bad\xEF\xBF\xBD.vpk");
  ASSERT_EQ(entries.size(), 2u);
  // "t\uFFFDt" sorts above "txt" (EF > 78), so it comes first.
  EXPECT_EQ(entries[0], (Listed{"t\xEF\xBF\xBDt", " ", "x\xEF\xBF\xBD", 0, 1}));
  EXPECT_EQ(entries[1], (Listed{"txt", "sub\xEF\xBF\xBD", "y", 1, 1}));
}

// On POSIX a backslash is an ordinary name character, so the folder "a\b" is filed under the tree
// path "a/b".
TEST(Pack, BackslashesInFolderNamesBecomeSlashes) {
  if (kWindowsPathRules) GTEST_SKIP() << "on Windows a backslash separates folders";
  TempDir dir;
  write_file(dir / "p" / "a\\b" / "c.txt", "1");
  ASSERT_TRUE(pack_vpk((dir / "p").string()));
  EXPECT_EQ(list(dir / "p.vpk"), (std::vector<Listed>{{"txt", "a/b", "c", 0, 1}}));
}

// A directory sitting at the archive path makes the write fail, and the error is the system's own
// text for that case.
TEST(Pack, AFolderWhereTheArchiveShouldGoFailsWithTheSystemsText) {
  TempDir dir;
  const fs::path folder = make_folder(dir.path(), "ab");
  fs::create_directory(dir / "ab.vpk");
  EXPECT_EQ(pack_vpk(folder.string()).error(), os_error_text(kFolderIsNotAFileError));
}

// --- Data that 32-bit offsets cannot address --------------------------------

Tree tree_of_sizes(const std::vector<std::uint64_t>& sizes) {
  // Every entry is filed under extension "bin" and path " ", named f0, f1 and so on, and all of
  // them point at the same source path; that file is never created, because these tests hand the
  // tree straight to check_addressable.
  Tree tree;
  int i = 0;
  for (auto size : sizes) tree["bin"][" "].push_back({"f" + std::to_string(i++), "/data/f.bin", size});
  return tree;
}

// The boundaries shown: a single file may be at most 2^32 - 1 bytes and the total at most 2^32, so
// {2^32 - 1, 1} and {2^31, 2^31, 0} pass, while a single 2^32 file or a total of 2^32 + 1 fails.
TEST(PackLimits, UpTo4GiBInFilesBelow4GiBIsAddressable) {
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  EXPECT_TRUE(check_addressable(tree_of_sizes({})));
  EXPECT_TRUE(check_addressable(tree_of_sizes({k4G - 1})));
  EXPECT_TRUE(check_addressable(tree_of_sizes({k4G - 1, 1})));
  EXPECT_TRUE(check_addressable(tree_of_sizes({k4G / 2, k4G / 2, 0})));
  EXPECT_FALSE(check_addressable(tree_of_sizes({k4G})));
  EXPECT_FALSE(check_addressable(tree_of_sizes({k4G / 2, k4G / 2, 1})));
  EXPECT_FALSE(check_addressable(tree_of_sizes({k4G * 3})));
}

// When one file alone reaches 4 GiB the message names it; when only the sum is too large, no file
// is named. The total is also given in GiB to one decimal, so 4294967297 bytes shows as 4.0.
TEST(PackLimits, TheRefusalSaysWhy) {
  constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
  EXPECT_EQ(check_addressable(tree_of_sizes({k4G})).error(),
            "文件夹过大, 无法打包为 VPK: 数据共 4294967296 字节 (4.0 GiB), 其中文件 /data/f.bin 有 4294967296 字节; "
            "VPK 的 32 位偏移与长度最多只能描述 4 GiB");
  EXPECT_EQ(check_addressable(tree_of_sizes({k4G / 2, k4G / 2, 1})).error(),
            "文件夹过大, 无法打包为 VPK: 数据共 4294967297 字节 (4.0 GiB); VPK 的 32 位偏移与长度最多只能描述 4 GiB");
}

// Extending an empty file with truncate writes no data, so the large files these tests need cost
// little disk where the file system supports sparse files. An ASSERT failing here only returns
// from this helper, not from the calling test.
void make_sparse(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  auto file = File::open(path, File::Mode::CreateTruncate);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->truncate(size));
}

// The refusal comes before the output is opened, so an earlier archive at that path keeps its
// content.
TEST(PackLimits, AFileOf4GiBIsRefusedBeforeTheArchiveIsTouched) {
  TempDir dir;
  make_sparse(dir / "big" / "huge.bin", std::uint64_t{1} << 32);
  write_file(dir / "big.vpk", "an earlier archive");
  auto result = pack_vpk((dir / "big").string());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("文件夹过大, 无法打包为 VPK"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("huge.bin"), std::string::npos) << result.error();
  EXPECT_EQ(read_file(dir / "big.vpk"), "an earlier archive");
}

// 3 GiB + 1 GiB + 1 byte = 4294967297, one byte over; b.bin sits in a subfolder to show that the
// size check counts nested files too.
TEST(PackLimits, FilesThatTogetherPass4GiBAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  make_sparse(dir / "big" / "a.bin", std::uint64_t{3} << 30);
  make_sparse(dir / "big" / "sub" / "b.bin", std::uint64_t{1} << 30);
  write_file(dir / "big" / "c.txt", "x");
  auto result = pack_vpk((dir / "big").string());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("数据共 4294967297 字节"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(dir / "big.vpk"));
}

}  // namespace
}  // namespace korvalinde::vpk
