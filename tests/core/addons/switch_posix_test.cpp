// Switching is refused while the game runs: a stand-in program under a name
// of the test's own plays the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "addons/addons.h"
#include "addons_test_util.h"
#include "platform/processes.h"
#include "temp_dir.h"

extern char** environ;

namespace korvalinde::addons {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::fixture;
using testing::read_file;
using testing::write_file;
using testing::write_vpk;

TEST(GameRunning, SwitchIsRefusedWhileTheGameRuns) {
  TempDir dir;
  write_file(dir / "addonlist.txt", read_file(fixture("addonlist.txt")));
  write_vpk(dir / "addons" / "skins.vpk", {{"models/survivors/a.mdl", "a"}});
  // A copy of sleep named like no other program on the machine.
  const std::string name = "l4d2st" + std::to_string(getpid() % 100000);
  const fs::path standin = dir / name;
  fs::copy_file("/bin/sleep", standin);
  game_process_names() = {name};

  const std::string original = read_file(dir / "addonlist.txt");
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(standin.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, standin.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 200 && !game_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto refused = set_enabled(dir.path(), {"skins"}, false);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "游戏正在运行: 请先关闭 Left 4 Dead 2 再启用或停用模组 (游戏退出时会重写 addonlist.txt, 现在的改动会丢失)");
  EXPECT_EQ(read_file(dir / "addonlist.txt"), original);

  // Once it has ended, the same switch is written.
  EXPECT_FALSE(game_running());
  auto done = set_enabled(dir.path(), {"skins"}, false);
  game_process_names() = {"left4dead2", "left4dead2.exe"};
  ASSERT_TRUE(done) << done.error();
  EXPECT_NE(read_file(dir / "addonlist.txt").find("\"skins.vpk\"\t\t\"0\""), std::string::npos);
}

// The native game runs the engine's shared executable: only one started for
// this game counts.
TEST(GameRunning, AnEngineExecutableCountsOnlyWhenStartedForTheGame) {
  TempDir dir;
  const std::string name = "hl2st" + std::to_string(getpid() % 100000);
  const fs::path standin = dir / name;
  fs::copy_file("/bin/sh", standin);
  pid_t pid = -1;
  // "; :" keeps the shell from replacing itself by sleep.
  char* argv[] = {const_cast<char*>(standin.c_str()), const_cast<char*>("-c"),         const_cast<char*>("sleep 60; :"),
                  const_cast<char*>("-game"),         const_cast<char*>("left4dead2"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, standin.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 200 && !process_running(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool with_game = process_running_with_argument(name, "left4dead2");
  const bool with_other = process_running_with_argument(name, "csgo");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(with_game);
  EXPECT_FALSE(with_other);
}

}  // namespace
}  // namespace korvalinde::addons
