// Switching add-ons on and off in addonlist.txt: only the switched entry
// changes, everything else stays byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "addons/addons.h"
#include "addons_test_util.h"
#include "temp_dir.h"

namespace korvalinde::addons {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::fixture;
using testing::read_file;
using testing::write_file;
using testing::write_vpk;

struct Game {
  TempDir dir;
  fs::path list() const { return dir / "addonlist.txt"; }
  Game() {
    write_file(list(), read_file(fixture("addonlist.txt")));
    write_vpk(dir / "addons" / "workshop" / "1234567890.vpk", {{"maps/a.bsp", "a"}});
    write_vpk(dir / "addons" / "skins.vpk", {{"models/survivors/a.mdl", "a"}});
    write_vpk(dir / "addons" / "sounds.vpk", {{"sound/a.wav", "a"}});
    write_vpk(dir / "addons" / "new_one.vpk", {{"sound/b.wav", "b"}});
  }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AddonListFile, SwitchingChangesOnlyThatEntry) {
  const std::string original = read_file(fixture("addonlist.txt"));
  const struct {
    std::vector<std::string> names;
    bool enabled;
    std::string expected;
  } cases[] = {
      // The workshop entry, named with "/" and without ".vpk".
      {{"workshop/1234567890"},
       false,
       replaced(original, "\"workshop\\1234567890.vpk\"\t\t\"1\"", "\"workshop\\1234567890.vpk\"\t\t\"0\"")},
      // Matched without regard to case; the entry keeps its spelling.
      {{"sounds.vpk"}, true, replaced(original, "\"SOUNDS.vpk\"\t\t\"0\"", "\"SOUNDS.vpk\"\t\t\"1\"")},
      // An entry whose file is gone can still be switched.
      {{"gone_from_disk.vpk"},
       true,
       replaced(original, "\"gone_from_disk.vpk\"\t\t\"0\"", "\"gone_from_disk.vpk\"\t\t\"1\"")},
      // An add-on without an entry gets one at the end, with the file's line ending.
      {{"NEW_ONE.VPK"}, false, replaced(original, "}\r\n", "\t\"new_one.vpk\"\t\t\"0\"\r\n}\r\n")},
      // Nothing to change: the file stays as it is.
      {{"skins"}, true, original},
  };
  for (const auto& c : cases) {
    Game game;
    auto done = set_enabled(game.dir.path(), c.names, c.enabled);
    ASSERT_TRUE(done) << c.names[0] << ": " << done.error();
    EXPECT_EQ(read_file(game.list()), c.expected) << c.names[0];
    EXPECT_FALSE(fs::exists(game.dir / "addonlist.txt.korvalinde-tmp"));
  }
}

TEST(AddonListFile, UnknownNamesAndBrokenFilesChangeNothing) {
  Game game;
  const std::string original = read_file(game.list());
  auto unknown = set_enabled(game.dir.path(), {"skins", "not_there"}, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "未找到模组: not_there");
  EXPECT_EQ(read_file(game.list()), original);
  write_file(game.list(), "\"AddonList\"\n{\n\t\"skins.vpk\" \"1\"\n");
  auto broken = set_enabled(game.dir.path(), {"skins"}, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "addonlist.txt 格式错误 (第 4 行): 块 \"AddonList\" 缺少右花括号 (未改动它)");
  EXPECT_EQ(read_file(game.list()), "\"AddonList\"\n{\n\t\"skins.vpk\" \"1\"\n");
}

TEST(AddonListFile, AMissingListIsCreatedAndBareValuesStayBare) {
  Game game;
  fs::remove(game.list());
  ASSERT_TRUE(set_enabled(game.dir.path(), {"skins"}, false));
  auto states = list_addons(game.dir.path());
  ASSERT_TRUE(states);
  for (const Addon& addon : *states) EXPECT_EQ(addon.enabled, addon.file != "skins.vpk") << addon.file;

  auto bare = rewrite_addon_list("AddonList { skins.vpk 1 } // end\n", {"skins.vpk", "workshop\\9.vpk"}, false);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, "AddonList { skins.vpk 0 \n\t\"workshop\\9.vpk\"\t\t\"0\"\n} // end\n");
  EXPECT_FALSE(rewrite_addon_list("\"Other\" { }", {"a.vpk"}, true));
}

}  // namespace
}  // namespace korvalinde::addons
