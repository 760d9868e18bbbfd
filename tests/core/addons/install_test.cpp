// Installing a downloaded archive into addons/.
#include <gtest/gtest.h>

#include <string>

#include "addons/addons.h"
#include "addons_test_util.h"
#include "platform/path_text.h"
#include "temp_dir.h"
#include "vpk/vpk.h"

namespace korvalinde::addons {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::read_file;
using testing::write_file;
using testing::write_vpk;

// Lists every file and folder under `folder` relative to it, sorted so comparisons do not depend
// on directory iteration order.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(path_to_utf8(entry.path().lexically_relative(folder)));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Install, CopiesAPackedArchiveAndNeverReplacesUnasked) {
  TempDir dir;
  fs::create_directories(dir / "game" / "addons");
  write_file(dir / "downloads" / "Coach Hat" / "models" / "hat.mdl", "hat");
  // pack_vpk writes "Coach Hat.vpk" next to the packed folder, as the next line expects.
  ASSERT_TRUE(vpk::pack_vpk(path_to_utf8(dir / "downloads" / "Coach Hat")));
  const fs::path archive = dir / "downloads" / "Coach Hat.vpk";
  // The archive is copied into addons/ under its own file name.
  auto installed = install_addon(dir / "game", archive);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, dir / "game" / "addons" / "Coach Hat.vpk");
  EXPECT_EQ(read_file(*installed), read_file(archive));

  // Replaces the installed copy so the test can check that a refused install leaves the user's
  // file untouched.
  write_file(dir / "game" / "addons" / "Coach Hat.vpk", "the user's own file");
  auto again = install_addon(dir / "game", archive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "模组已存在: addons/Coach Hat.vpk");
  EXPECT_EQ(read_file(dir / "game" / "addons" / "Coach Hat.vpk"), "the user's own file");
  InstallOptions replace;
  replace.replace = true;
  ASSERT_TRUE(install_addon(dir / "game", archive, replace));
  EXPECT_EQ(read_file(dir / "game" / "addons" / "Coach Hat.vpk"), read_file(archive));
  // Only the one archive remains in addons/: replacing left no other file behind.
  EXPECT_EQ(files_in(dir / "game" / "addons"), (std::vector<std::string>{"Coach Hat.vpk"}));
}

TEST(Install, ABrokenArchiveLeavesNothingBehind) {
  TempDir dir;
  fs::create_directories(dir / "game" / "addons");
  write_vpk(dir / "good.vpk", {{"models/a.mdl", "0123456789"}, {"sound/b.wav", "abc"}});
  const std::string good = read_file(dir / "good.vpk");
  std::string bad_crc = good;
  // The data blob comes last, and "wav" sorts after "mdl", so the last byte belongs to
  // sound/b.wav. "abc" becomes "abb", and exactly one entry's CRC no longer matches.
  bad_crc[bad_crc.size() - 1] ^= 1;
  const struct {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"truncated.vpk", good.substr(0, good.size() - 5), "failed to fill whole buffer"},
      {"bad_crc.vpk", bad_crc, "1 个条目的 CRC 不匹配"},
      {"garbage.vpk", "garbage", "无效的 VPK 文件签名"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    auto installed = install_addon(dir / "game", dir / c.name);
    ASSERT_FALSE(installed) << c.name;
    // Every failure names the archive followed by the reader's own message.
    EXPECT_EQ(installed.error(), "存档已损坏, 未安装: " + path_to_utf8(dir / c.name) + ": " + c.message);
  }
  // good.zip was never written, so this install must fail too.
  auto not_vpk = install_addon(dir / "game", dir / "good.zip");
  EXPECT_FALSE(not_vpk);
  // None of the failed installs left anything in addons/.
  EXPECT_TRUE(fs::is_empty(dir / "game" / "addons"));
}

}  // namespace
}  // namespace korvalinde::addons
