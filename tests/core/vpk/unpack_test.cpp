// Unpacking the committed hand-made fixtures (tests/fixtures/vpk/hand,
// laid out by make_fixtures.py), hostile archives included.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/process_memory.h"
#include "temp_dir.h"
#include "vpk/paths.h"
#include "vpk/vpk.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::as_created;
using testing::missing_file_text;
using testing::place_fixture;
using testing::read_file;
using testing::tree_of;
using testing::write_file;
using Tree = std::map<std::string, std::string>;

// The text of a read that ends before the bytes it needs; every truncation case shares it.
const std::string kEof = "failed to fill whole buffer";

// Unpacks hand/<name>.vpk placed as <tmp>/deep/er/out.vpk, so that escapes of
// one, two or three levels all land inside the temporary folder.
struct Unpacked {
  // Owns every path below, so each Unpacked cleans up after itself.
  TempDir dir;
  fs::path archive;
  fs::path folder;
  // Starts as a failure so the member has a value before the constructor assigns the real result.
  Expected<std::string> result = fail("not run");

  // The archive is placed at deep/er/out.vpk and its output folder is deep/er/out, the archive
  // path without its extension.
  explicit Unpacked(const std::string& name) {
    archive = place_fixture("hand/" + name + ".vpk", dir / "deep" / "er", "out.vpk");
    folder = dir / "deep" / "er" / "out";
    result = unpack_vpk(archive.string());
  }
  // Everything in the temporary folder except the archive and the output folder.
  Tree outside() const {
    // Anything left after removing the archive, the output folder and the two folders above it was
    // written outside where it belonged; rfind with position 0 acts as a prefix test.
    Tree all = tree_of(dir.path());
    Tree rest;
    for (auto& [path, content] : all) {
      if (path == "deep/" || path == "deep/er/" || path == "deep/er/out.vpk" || path == "deep/er/out/" ||
          path.rfind("deep/er/out/", 0) == 0) {
        continue;
      }
      rest[path] = content;
    }
    return rest;
  }
  Tree inside() const { return tree_of(folder); }
};

// All three fixtures, header_only_bad_tree_size included, unpack to an output folder that exists
// but is empty.
TEST(Unpack, AnEmptyArchiveGivesAnEmptyFolder) {
  for (const char* name : {"empty", "empty_v2", "header_only_bad_tree_size"}) {
    Unpacked u(name);
    ASSERT_TRUE(u.result) << name << ": " << u.result.error();
    EXPECT_EQ(*u.result, "解包成功: " + u.folder.string());
    EXPECT_TRUE(fs::is_directory(u.folder));
    EXPECT_EQ(u.inside(), Tree{}) << name;
  }
}

TEST(Unpack, OneFileInTheRoot) {
  Unpacked u("one_file");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"readme.txt", "hello"}}));
}

// As the test name says, version two places its data 28 + tree size bytes into the file.
TEST(Unpack, VersionTwoHasItsDataBaseAt28PlusTreeSize) {
  Unpacked u("v2_data");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"a.txt", "AAA"}, {"b.txt", "BBBB"}}));
}

// Preload-only entries come out with exactly their preload bytes, whatever their archive index,
// and an entry with no bytes gives an empty file.
TEST(Unpack, PreloadOnlyEntriesHoldExactlyTheirPreloadWhateverTheirIndex) {
  Unpacked u("preload_only");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"pre.txt", "PRELOAD"}, {"pre5.txt", "P5"}, {"empty.txt", ""}}));
}

// An entry's preload comes first, then its data: "HEAD" then "TAIL".
TEST(Unpack, PreloadComesBeforeTheData) {
  Unpacked u("preload_and_data");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"both.bin", "HEADTAIL"}}));
}

// tree_of lists folders with a trailing '/' and the content "<dir>"; the " " path puts top.vmt in
// the root.
TEST(Unpack, PathsBecomeFoldersAndTheSpacePathIsTheRoot) {
  Unpacked u("nested");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"materials/", "<dir>"},
                              {"materials/models/", "<dir>"},
                              {"materials/models/box.vmt", "VMT"},
                              {"top.vmt", "T"}}));
}

TEST(Unpack, TheSpaceExtensionGivesNameDotSpace) {
  Unpacked u("space_extension");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{as_created("README. "), "read me"}}));
}

TEST(Unpack, AWrongCrcDoesNotMatter) {
  Unpacked u("wrong_crc");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"crc.txt", "content"}}));
}

// Entries are written in tree order, so a later entry with the same target overwrites the earlier
// one.
TEST(Unpack, TheLaterOfTwoEntriesWithOneTargetWins) {
  Unpacked u("duplicate");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"same.txt", "second"}}));
}

TEST(Unpack, EachEntryIsReadAtItsOwnOffset) {
  Unpacked u("offsets");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"one.dat", "111"}, {"two.dat", "second"}}));
}

TEST(Unpack, Utf8NamesAndPaths) {
  Unpacked u("utf8_names");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"模型/", "<dir>"}, {"模型/道具/", "<dir>"}, {"模型/道具/箱子.mdl", "数据"}}));
}

// Components such as "a.b", ".hidden" and names made of several dots are not parent references and
// are created as written.
TEST(Unpack, DotsInsideNamesAreNotParents) {
  Unpacked u("dots_inside");
  ASSERT_TRUE(u.result) << u.result.error();
  EXPECT_EQ(u.inside(), (Tree{{"a.b/", "<dir>"},
                              {"a.b/.hidden/", "<dir>"},
                              {"a.b/.hidden/c/", "<dir>"},
                              {"a.b/.hidden/c/..x.gz", "1"},
                              {"x...txt", "2"},
                              {"...y.txt", "3"}}));
}

struct Failure {
  const char* fixture;
  std::string message;
};

// gtest prints the parameter by its fixture name instead of dumping its bytes.
void PrintTo(const Failure& f, std::ostream* out) { *out << f.fixture; }

class UnpackFailure : public ::testing::TestWithParam<Failure> {};

// Every one of these is found while the tree is checked, before anything
// is created: no output folder is left to block the retry.
TEST_P(UnpackFailure, StopsWithItsMessageAndCreatesNothing) {
  // Each fixture must fail with its exact message, leave no output folder and write nothing
  // anywhere else in the temporary directory.
  const Failure& f = GetParam();
  Unpacked u(f.fixture);
  ASSERT_FALSE(u.result) << f.fixture << " unpacked: " << *u.result;
  EXPECT_EQ(u.result.error(), f.message);
  EXPECT_FALSE(fs::exists(u.folder));
  EXPECT_EQ(u.outside(), Tree{});
}

// Instances are named after their fixtures. The UTF-8 messages give the length of the bad sequence
// and the byte index where it starts.
INSTANTIATE_TEST_SUITE_P(
    Table, UnpackFailure,
    ::testing::Values(
        Failure{"bad_signature", "无效的 VPK 文件签名"}, Failure{"big_endian_signature", "无效的 VPK 文件签名"},
        Failure{"version3", "不支持的 VPK 版本: 3"}, Failure{"version_max", "不支持的 VPK 版本: 4294967295"},
        Failure{"version3_short", kEof},  // the tree size is read before the version is looked at
        Failure{"bad_terminator", "VPK Tree 解析错误: Terminator 无效"},
        Failure{"external_index", "不支持外部存档 (Archive Index: 0)"},
        Failure{"external_index_3", "不支持外部存档 (Archive Index: 3)"}, Failure{"truncated_signature", kEof},
        Failure{"truncated_header", kEof}, Failure{"truncated_header_v2", kEof}, Failure{"truncated_tree", kEof},
        Failure{"truncated_tree_end", kEof}, Failure{"truncated_entry", kEof}, Failure{"truncated_preload", kEof},
        Failure{"truncated_data", kEof}, Failure{"huge_length", kEof}, Failure{"huge_offset", kEof},
        Failure{"utf8_invalid_1", "invalid utf-8 sequence of 1 bytes from index 1"},
        Failure{"utf8_invalid_2", "invalid utf-8 sequence of 2 bytes from index 2"},
        Failure{"utf8_invalid_3", "invalid utf-8 sequence of 3 bytes from index 0"},
        Failure{"utf8_incomplete", "incomplete utf-8 byte sequence from index 3"},
        Failure{"utf8_surrogate", "invalid utf-8 sequence of 1 bytes from index 2"},
        Failure{"utf8_overlong", "invalid utf-8 sequence of 1 bytes from index 0"}),
    [](const auto& info) { return std::string(info.param.fixture); });

struct Hostile {
  const char* fixture;
  const char* path;
  const char* name;
  const char* extension;
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.fixture; }

class UnpackHostile : public ::testing::TestWithParam<Hostile> {};

// Refused while the tree is checked, so not even the entries before it are written.
TEST_P(UnpackHostile, IsRefusedBeforeAnythingIsCreated) {
  // The error must name the exact offending entry. The absolute /tmp path is checked as well
  // because two cases aim there, outside the temporary directory.
  const Hostile& h = GetParam();
  Unpacked u(h.fixture);
  ASSERT_FALSE(u.result) << h.fixture << " unpacked: " << *u.result;
  EXPECT_EQ(u.result.error(), entry_escape_error(h.path, h.name, h.extension));
  EXPECT_FALSE(fs::exists(u.folder));
  EXPECT_EQ(u.outside(), Tree{});
  EXPECT_FALSE(fs::exists("/tmp/korvalinde-vpk-escape"));
}

// trav_later_entry puts the hostile entry after others, showing that the earlier entries are not
// written either.
INSTANTIATE_TEST_SUITE_P(Traversal, UnpackHostile,
                         ::testing::Values(Hostile{"trav_dotdot_path", "../escape", "evil", "txt"},
                                           Hostile{"trav_dotdot_deep", "a/b/../../../escape", "evil", "txt"},
                                           Hostile{"trav_dotdot_only", "..", "evil", "txt"},
                                           Hostile{"trav_dotdot_name", " ", "../escape", "txt"},
                                           Hostile{"trav_dotdot_name_backslash", " ", "..\\..\\escape", "txt"},
                                           Hostile{"trav_dotdot_path_backslash", "a\\..\\..\\escape", "evil", "txt"},
                                           Hostile{"trav_dotdot_ext", " ", "x", "txt/../../escape"},
                                           Hostile{"trav_dotdot_ext_backslash", " ", "x", "txt\\..\\..\\escape"},
                                           Hostile{"trav_abs_path", "/tmp/korvalinde-vpk-escape", "evil", "txt"},
                                           Hostile{"trav_abs_name", "dir", "/tmp/korvalinde-vpk-escape", "txt"},
                                           Hostile{"trav_root_backslash", "\\escape", "evil", "txt"},
                                           Hostile{"trav_drive", "C:/escape", "evil", "txt"},
                                           Hostile{"trav_drive_relative", "C:escape", "evil", "txt"},
                                           Hostile{"trav_drive_in_name", "dir", "D:evil", "txt"},
                                           Hostile{"trav_unc", "\\\\server\\share\\escape", "evil", "txt"},
                                           Hostile{"trav_sibling_prefix", "../out-sibling", "evil", "txt"},
                                           Hostile{"trav_dots_spaces", ".. /escape", "evil", "txt"},
                                           Hostile{"trav_three_dots", " ", "x", "txt\\...\\escape"},
                                           Hostile{"trav_later_entry", "../escape", "evil", "txt"}),
                         [](const auto& info) { return std::string(info.param.fixture); });

// The second unpack is refused because the folder now exists, and the user's added file and
// everything else inside are left unchanged.
TEST(Unpack, AnExistingOutputFolderIsRefusedAndLeftAlone) {
  Unpacked first("one_file");
  ASSERT_TRUE(first.result) << first.result.error();
  write_file(first.folder / "mine.txt", "keep");
  const Tree before = first.inside();
  auto second = unpack_vpk(first.archive.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "目标文件夹已存在: " + first.folder.string());
  EXPECT_EQ(first.inside(), before);
}

// Anything at the output path counts as existing: a regular file, and even a symbolic link to
// nothing. fs::exists follows the link, so "nowhere" staying absent shows that nothing was written
// through it.
TEST(Unpack, AnythingAtTheOutputPathCounts) {
  TempDir dir;
  const fs::path archive = place_fixture("hand/one_file.vpk", dir.path(), "x.vpk");
  write_file(dir / "x", "a file");
  EXPECT_EQ(unpack_vpk(archive.string()).error(), "目标文件夹已存在: " + (dir / "x").string());
  fs::remove(dir / "x");
  if (kWindowsPathRules) return;                   // links need a privilege on Windows (and Wine makes none)
  fs::create_symlink(dir / "nowhere", dir / "x");  // even a dangling link
  EXPECT_EQ(unpack_vpk(archive.string()).error(), "目标文件夹已存在: " + (dir / "x").string());
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// With no extension to drop, the output path is the archive path itself, which always exists.
TEST(Unpack, APathWithoutExtensionIsItsOwnOutputFolder) {
  TempDir dir;
  const fs::path archive = place_fixture("hand/one_file.vpk", dir.path(), "data");
  auto result = unpack_vpk(archive.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "目标文件夹已存在: " + archive.string());
}

// A missing file, a file that is not a VPK and a tree that breaks off each
// fail with their message and create nothing, so the retry once the file is
// right succeeds.
TEST(Unpack, AFailedOpenOrWalkLeavesNothingInTheWayOfTheRetry) {
  // A null fixture means nothing is placed, so the first unpack fails with the missing-file text.
  const struct {
    const char* fixture;  // what lies at the archive's path at first; none: nothing
    std::string message;
  } cases[] = {{nullptr, missing_file_text()},
               {"bad_signature", "无效的 VPK 文件签名"},
               {"truncated_tree", kEof},
               {"bad_terminator", "VPK Tree 解析错误: Terminator 无效"}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path archive = dir / "mod.vpk";
    if (c.fixture) place_fixture(std::string("hand/") + c.fixture + ".vpk", dir.path(), "mod.vpk");
    auto failed = unpack_vpk(archive.string());
    ASSERT_FALSE(failed) << (c.fixture ? c.fixture : "missing");
    EXPECT_EQ(failed.error(), c.message);
    // A failed attempt must leave only the archive that was put there, or nothing at all.
    const Tree only_the_archive = c.fixture ? Tree{{"mod.vpk", read_file(archive)}} : Tree{};
    EXPECT_EQ(tree_of(dir.path()), only_the_archive);
    // Replacing the archive with a good one must then succeed, proving that no leftover blocks the
    // output path.
    place_fixture("hand/one_file.vpk", dir.path(), "mod.vpk");
    auto retried = unpack_vpk(archive.string());
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(tree_of(dir / "mod"), (Tree{{"readme.txt", "hello"}}));
  }
}

TEST(Unpack, MissingParentsOfTheOutputFolderAreCreated) {
  TempDir dir;
  place_fixture("hand/one_file.vpk", dir.path(), "x.vpk");
  // "sub/../x.vpk": the folder "sub/../x" needs "sub" on the way.
  fs::create_directory(dir / "sub");
  // The success text keeps the "sub/.." spelling, while the files land in dir/x.
  auto result = unpack_vpk((dir / "sub" / ".." / "x.vpk").string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "解包成功: " + (dir / "sub" / ".." / "x").string());
  EXPECT_EQ(tree_of(dir / "x"), (Tree{{"readme.txt", "hello"}}));
}

// Unlike failures found while the tree is checked, a failure while writing leaves the entries
// already written, here materials.vmt, and returns the system's own error text.
TEST(Unpack, AFileWhereAFolderIsNeededFailsWithTheSystemsText) {
  // The first entry writes the file "materials.vmt"; the second needs a folder of that name.
  Unpacked u("clash");
  ASSERT_FALSE(u.result);
  EXPECT_EQ(u.result.error(), "File exists (os error 17)");
  EXPECT_EQ(u.inside(), (Tree{{"materials.vmt", "A"}}));
}

TEST(Unpack, AHugeClaimedLengthFailsWithoutAllocatingIt) {
  // Compares peak resident memory before and after: the unpack must fail with the short-read text
  // while growing by less than 16 MiB.
  const std::uint64_t before = peak_resident_bytes();
  Unpacked u("huge_length");
  const std::uint64_t after = peak_resident_bytes();
  ASSERT_FALSE(u.result);
  EXPECT_EQ(u.result.error(), kEof);
  EXPECT_LT(after - before, std::uint64_t{16} << 20);  // far below the claimed 4 GiB
}

}  // namespace
}  // namespace korvalinde::vpk
