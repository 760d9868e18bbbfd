// Finding the game through Steam's files, and the folder the user sets.
#include "addons/steam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "addons_test_util.h"
#include "platform/path_text.h"
#include "temp_dir.h"

namespace korvalinde::addons {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::fixture;
using testing::read_file;
using testing::write_file;

// Replaces every occurrence. The search resumes after the inserted text, so a replacement that
// contains `from` is not matched again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A Steam folder whose libraryfolders.vdf lists two libraries, the game in
// the second, under the install folder its app manifest names.
fs::path two_library_steam(const TempDir& dir) {
  const fs::path steam = dir / "Steam";
  // The second library's name holds a space, so paths with spaces are covered.
  const fs::path second = dir / "Games Library";
  write_file(steam / "steamapps" / "libraryfolders.vdf",
             replaced(replaced(read_file(fixture("libraryfolders.vdf")), "@LIB0@", path_to_utf8(steam)), "@LIB1@",
                      path_to_utf8(second)));
  // Only the second library has the manifest, and it names the folder created next.
  write_file(second / "steamapps" / "appmanifest_550.acf", read_file(fixture("appmanifest_550.acf")));
  fs::create_directories(second / "steamapps" / "common" / "L4D2 (Library Copy)" / "left4dead2" / "addons");
  return steam;
}

TEST(Steam, ReadsBothLibrariesAndTheirApps) {
  TempDir dir;
  const fs::path steam = two_library_steam(dir);
  auto libraries = read_library_folders(steam);
  ASSERT_TRUE(libraries) << libraries.error();
  ASSERT_EQ(libraries->size(), 2u);
  EXPECT_EQ((*libraries)[0].path, steam);
  // Each library's apps are listed in the order the file gives them.
  EXPECT_EQ((*libraries)[0].apps, (std::vector<std::string>{"228980", "730"}));
  EXPECT_EQ((*libraries)[1].path, dir / "Games Library");
  EXPECT_EQ((*libraries)[1].apps, (std::vector<std::string>{"550", "1172470"}));
  auto install_dir = read_install_dir(dir / "Games Library");
  ASSERT_TRUE(install_dir) << install_dir.error();
  EXPECT_EQ(*install_dir, "L4D2 (Library Copy)");
}

TEST(Steam, FindsTheGameInTheSecondLibraryUnderItsInstallDir) {
  TempDir dir;
  const fs::path steam = two_library_steam(dir);
  // The usual folder name in the first library holds no game: the manifest decides.
  fs::create_directories(steam / "steamapps" / "common" / "Left 4 Dead 2");
  // The first candidate does not exist and is skipped; the game is found through the second.
  auto game = find_game(std::nullopt, {dir / "no Steam here", steam});
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(*game, dir / "Games Library" / "steamapps" / "common" / "L4D2 (Library Copy)" / "left4dead2");
}

TEST(Steam, AnInstallDirThatClimbsOutIsNotUsed) {
  TempDir dir;
  write_file(dir / "lib" / "steamapps" / "appmanifest_550.acf", "\"AppState\" { \"installdir\" \"../../elsewhere\" }");
  // An installdir containing "../.." is rejected rather than followed out of the library.
  EXPECT_FALSE(read_install_dir(dir / "lib"));
}

TEST(Steam, TheUserFolderWins) {
  TempDir dir;
  const fs::path steam = two_library_steam(dir);
  const fs::path own = dir / "My L4D2";
  fs::create_directories(own / "left4dead2" / "addons");
  // The game's folder or its left4dead2 folder.
  EXPECT_EQ(*find_game(own, {steam}), own / "left4dead2");
  EXPECT_EQ(*find_game(own / "left4dead2", {steam}), own / "left4dead2");
  // A folder that does not exist is reported by path.
  auto missing = find_game(dir / "nothing", {steam});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "游戏文件夹不存在: " + path_to_utf8(dir / "nothing"));
  fs::create_directories(dir / "empty");
  // A folder that exists but holds no game is refused too.
  EXPECT_FALSE(find_game(dir / "empty", {steam}));
}

TEST(Steam, NoGameAnywhereSaysWhereItLooked) {
  TempDir dir;
  // A Steam folder with no library list and no manifest: the error names the Steam folder it
  // searched.
  fs::create_directories(dir / "Steam" / "steamapps");
  auto game = find_game(std::nullopt, {dir / "Steam"});
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(), "在 Steam (" + path_to_utf8(dir / "Steam") +
                              ") 的游戏库中未找到 Left 4 Dead 2; 请手动选择游戏的 left4dead2 文件夹");
  // With no candidate roots at all, the error says Steam was not found.
  EXPECT_EQ(find_game(std::nullopt, {}).error(),
            "未找到 Steam, 也就找不到 Left 4 Dead 2; 请手动选择游戏的 left4dead2 文件夹");
}

}  // namespace
}  // namespace korvalinde::addons
