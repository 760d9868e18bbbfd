// The Qt-free korvalinde-addons program on a fixture game folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "addons/cli.h"
#include "addons_test_util.h"
#include "base/json.h"
#include "platform/path_text.h"
#include "temp_dir.h"

namespace korvalinde::addons {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::fixture;
using testing::read_file;
using testing::write_file;
using testing::write_vpk;

// status is -1 when the shell did not exit normally, for example when it was killed by a signal.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program in `dir` with HOME set to `home`, capturing its output.
Outcome program(const std::string& arguments, const fs::path& dir, const fs::path& home) {
  // The program runs from `dir`, so relative arguments such as new.vpk resolve there. The display
  // variables are removed from its environment, and its stdout and stderr go to files in `dir`.
  const std::string command = "cd '" + dir.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home.string() +
                              "' '" KORVALINDE_ADDONS_CLI "' " + arguments + " > out.txt 2> err.txt";
  const int raw = std::system(command.c_str());
  // WEXITSTATUS is only meaningful after WIFEXITED; out.txt and err.txt are read whether or not
  // the run succeeded.
  Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out.txt"), read_file(dir / "err.txt")};
  // Both capture files are removed so they are not left in the working folder.
  fs::remove(dir / "out.txt");
  fs::remove(dir / "err.txt");
  return run;
}

// A game found through Steam in the home folder, as on a Linux desktop.
fs::path make_home_with_game(const fs::path& home) {
  // The game folder sits under the home folder's Steam library, so the program can find it from
  // HOME alone.
  const fs::path game = home / ".local" / "share" / "Steam" / "steamapps" / "common" / "Left 4 Dead 2" / "left4dead2";
  // The manifest's installdir "Left 4 Dead 2" matches the folder name used above.
  write_file(home / ".local" / "share" / "Steam" / "steamapps" / "appmanifest_550.acf",
             "\"AppState\"\n{\n\t\"installdir\"\t\t\"Left 4 Dead 2\"\n}\n");
  write_file(game / "addonlist.txt", read_file(fixture("addonlist.txt")));
  write_vpk(game / "addons" / "skins.vpk", {{"addoninfo.txt", read_file(fixture("addoninfo_quoted.txt"))},
                                            {"models/survivors/survivor_gambler.mdl", "nick A"}});
  // Holds the same model path as skins.vpk in different letter case and with different content,
  // which gives exactly one conflict.
  write_vpk(game / "addons" / "workshop" / "1234567890.vpk",
            {{"addoninfo.txt", read_file(fixture("addoninfo_chinese.txt"))},
             {"Models/Survivors/Survivor_Gambler.MDL", "nick B"},
             {"sound/x.wav", "x"}});
  return game;
}

TEST(AddonsProgram, ListsAndShowsConflictsAsJson) {
  TempDir dir;
  const fs::path game = make_home_with_game(dir / "home");
  // HOME points at an empty folder here, so only --game can be what leads to the game.
  Outcome list = program("list --json --game '" + game.string() + "'", dir.path(), dir / "elsewhere");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  const Json listed = Json::parse(list.out);
  // Two add-ons, skins.vpk before the workshop one.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["file"], "skins.vpk");
  EXPECT_EQ(listed[0]["title"], "Better Pistols");
  EXPECT_EQ(listed[0]["author"], "Someone");
  EXPECT_EQ(listed[0]["version"], "1.2");
  EXPECT_EQ(listed[0]["enabled"], true);
  // size is the archive's byte count on disk.
  EXPECT_EQ(listed[0]["size"], fs::file_size(game / "addons" / "skins.vpk"));
  EXPECT_EQ(listed[0]["entries"], 2);
  EXPECT_EQ(listed[0]["kinds"], Json::array({"survivor"}));
  EXPECT_EQ(listed[1]["file"], "workshop/1234567890.vpk");
  EXPECT_EQ(listed[1]["title"], "幸存者换装: 比尔 (老兵)");
  EXPECT_EQ(listed[1]["kinds"], Json::array({"survivor", "sound"}));

  // Without --game the game is found through Steam in the home folder.
  Outcome conflicts = program("conflicts --json", dir.path(), dir / "home");
  ASSERT_EQ(conflicts.status, 0) << conflicts.err;
  EXPECT_EQ(Json::parse(conflicts.out), Json::parse(R"([{"path": "models/survivors/survivor_gambler.mdl",
                             "addons": ["skins.vpk", "workshop/1234567890.vpk"]}])"));

  // The add-on is named without ".vpk". Once it is off, the conflict list is empty, because
  // switched-off add-ons do not count.
  Outcome disable = program("disable workshop/1234567890", dir.path(), dir / "home");
  ASSERT_EQ(disable.status, 0) << disable.err;
  Outcome after = program("conflicts --json", dir.path(), dir / "home");
  EXPECT_EQ(Json::parse(after.out), Json::array());
}

TEST(AddonsProgram, AMissingGameFailsClearly) {
  TempDir dir;
  // Runtime errors exit with 1 and write nothing to stdout.
  Outcome missing = program("list --game '" + (dir / "nothing").string() + "'", dir.path(), dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "游戏文件夹不存在: " + path_to_utf8(dir / "nothing") + "\n");
  // With no --game and no Steam under HOME, the game cannot be found.
  Outcome no_steam = program("conflicts --json", dir.path(), dir.path());
  EXPECT_EQ(no_steam.status, 1);
  EXPECT_EQ(no_steam.out, "");
  EXPECT_EQ(no_steam.err, "未找到 Steam, 也就找不到 Left 4 Dead 2; 请手动选择游戏的 left4dead2 文件夹\n");
  // An unexpected extra argument is a usage error: exit code 2, with the usage text on stderr.
  Outcome usage = program("list extra", dir.path(), dir.path());
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, cli_usage());
}

TEST(AddonsProgram, InstallsAndRefusesToReplaceUnasked) {
  TempDir dir;
  const fs::path game = make_home_with_game(dir / "home");
  // Written in the program's working folder so the bare name "new.vpk" in the arguments finds it.
  write_vpk(dir / "new.vpk", {{"maps/new.bsp", "map"}});
  const std::string args = "install new.vpk --game '" + game.string() + "'";
  Outcome first = program(args, dir.path(), dir.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "安装成功: " + path_to_utf8(game / "addons" / "new.vpk") + "\n");
  // A second identical install is refused with status 1 and a hint to use --replace.
  Outcome second = program(args, dir.path(), dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "模组已存在: addons/new.vpk (要替换它, 请加 --replace)\n");
  // The flag may come before the archive argument.
  Outcome replaced = program("install --replace new.vpk --game '" + game.string() + "'", dir.path(), dir.path());
  EXPECT_EQ(replaced.status, 0) << replaced.err;
}

}  // namespace
}  // namespace korvalinde::addons
