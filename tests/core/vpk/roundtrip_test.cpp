// Pack → unpack → the same tree; unpack → pack → the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "temp_dir.h"
#include "vpk/vpk.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::as_created;
using testing::read_file;
using testing::tree_of;
using testing::write_file;
using Tree = std::map<std::string, std::string>;

// Deterministic filler: the seed is mixed by a multiplication, then each byte takes the top 8 bits
// of a linear congruential step, so the same size and seed always give the same bytes and the
// expected tree can be compared with what comes back.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    // The top bits are used because the low bits of a step modulo 2^32 repeat with short periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Packs `files` as <tmp>/src/addon, moves the archive to <tmp>/dst and unpacks it there.
Tree round_trip(const Tree& files, TempDir& dir) {
  // The folder is named "addon", so the archive is written beside it as src/addon.vpk.
  const fs::path folder = dir / "src" / "addon";
  fs::create_directories(folder);
  // Relative names are UTF-8 and go through path_from_utf8, so non-ASCII names such as the ones
  // under sound/ become real file names.
  for (const auto& [rel, content] : files) write_file(folder / path_from_utf8(rel), content);
  auto packed = pack_vpk(path_to_utf8(folder));
  EXPECT_TRUE(packed) << packed.error();
  fs::create_directories(dir / "dst");
  // Moved away first because unpacking refuses an output folder that already exists, and src/addon
  // is the source folder.
  fs::rename(dir / "src" / "addon.vpk", dir / "dst" / "addon.vpk");
  auto unpacked = unpack_vpk((dir / "dst" / "addon.vpk").string());
  EXPECT_TRUE(unpacked) << unpacked.error();
  Tree result;
  for (auto& [rel, content] : tree_of(dir / "dst" / "addon")) {
    // tree_of marks folders with a trailing '/'; dropping them lets the result equal a map of
    // files only.
    if (rel.back() != '/') result[rel] = content;  // files only: folders come with them
  }
  return result;
}

// Empty and one-byte files, sizes one below, at and one above 8192, a 1 MiB file, nested and
// non-ASCII folders, a multi-dot name, a leading-dot name and both cases of one extension.
TEST(RoundTrip, FilesWithExtensionsComeBackUnchanged) {
  Tree files{
      {"empty.txt", ""},
      {"one.bin", "x"},
      {"chunk_minus_one.bin", pattern(8191, 1)},
      {"chunk.bin", pattern(8192, 2)},
      {"chunk_plus_one.bin", pattern(8193, 3)},
      {"hundred_k.dat", pattern(100000, 4)},
      {"materials/models/props/box.vmt", "\"VertexLitGeneric\" {}"},
      {"materials/models/props/box.vtf", pattern(1 << 20, 5)},
      {"models/props/box.mdl", pattern(777, 6)},
      {"sound/模型/音效.wav", pattern(20000, 7)},
      {"deep/a/b/c/d/e/f.txt", "deep"},
      {"archive.tar.gz", pattern(5000, 8)},
      {".hidden.cfg", "hidden"},
      {"UPPER.TXT", "upper"},
      {"lower.txt", "lower"},
  };
  TempDir dir;
  EXPECT_EQ(round_trip(files, dir), files);
}

// Files without an extension are filed under " " and come back with ". " appended; as_created
// gives each name as the host actually stores it.
TEST(RoundTrip, FilesWithoutExtensionComeBackAsNameDotSpace) {
  TempDir dir;
  const Tree back = round_trip({{"README", "r"}, {".gitignore", "g"}, {"sub/LICENSE", "l"}, {"a.txt", "a"}}, dir);
  EXPECT_EQ(back, (Tree{{as_created("README. "), "r"},
                        {as_created(".gitignore. "), "g"},
                        {as_created("sub/LICENSE. "), "l"},
                        {"a.txt", "a"}}));
}

// 600 files spread over 37 × 5 folders with extensions e0 to e6; the sizes (i * 977) % 20000
// include 0 when i is 0.
TEST(RoundTrip, ManyFilesInManyFolders) {
  Tree files;
  for (int i = 0; i < 600; ++i) {
    files["d" + std::to_string(i % 37) + "/s" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".e" +
          std::to_string(i % 7)] = pattern(static_cast<std::size_t>((i * 977) % 20000), static_cast<unsigned>(i));
  }
  TempDir dir;
  EXPECT_EQ(round_trip(files, dir), files);
}

// The folder is moved into "two" so that the repacked archive lands at two/addon.vpk and does not
// overwrite the fixture copy it is compared with.
TEST(RoundTrip, UnpackingThenPackingAgainGivesTheSameBytes) {
  for (const char* name : {"ab", "empty"}) {
    TempDir dir;
    const fs::path archive = testing::place_fixture(std::string("packed/") + name + ".vpk", dir / "one", "addon.vpk");
    ASSERT_TRUE(unpack_vpk(archive.string()));
    fs::create_directories(dir / "two");
    fs::rename(dir / "one" / "addon", dir / "two" / "addon");
    ASSERT_TRUE(pack_vpk((dir / "two" / "addon").string()));
    EXPECT_EQ(read_file(dir / "two" / "addon.vpk"), read_file(archive)) << name;
  }
}

// The extensionless README and .gitignore and the empty-extension notes. all come back with ". "
// appended.
TEST(RoundTrip, TheMixedFixtureUnpacksToItsFolder) {
  TempDir dir;
  const fs::path archive = testing::place_fixture("packed/mixed.vpk", dir.path(), "mixed.vpk");
  ASSERT_TRUE(unpack_vpk(archive.string()));
  Tree files;
  for (auto& [rel, content] : tree_of(dir / "mixed")) {
    if (rel.back() != '/') files[rel] = content;
  }
  EXPECT_EQ(
      files,
      (Tree{{as_created("README. "), "readme\n"},
            {as_created(".gitignore. "), "*.o\n"},
            {"archive.tar.gz", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)},
            {"models/props/box.mdl", "MDL"},
            {"materials/box.vmt", "VMT"},
            {"materials/skins/box.vmt", "VMT2"},
            {"a.txt", "AAA"},
            {"b.txt", "BBBBB"},
            {"upper.TXT", "U"},
            {"docs/c.txt", "C"},
            {"zz/empty.txt", ""},
            {as_created("docs/notes. "), "trailing dot"}}));
}

}  // namespace
}  // namespace korvalinde::vpk
