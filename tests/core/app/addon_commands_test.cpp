// The add-on tool's commands as the page calls them, over a game folder made
// here: the chosen folder, discovery through Steam, the list and the conflict
// pairs, switching, installing a finished download, and who may call them.
#include "app/addon_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../addons/addons_test_util.h"
#include "app/access.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "platform/path_text.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {
namespace fs = std::filesystem;
using addons::testing::read_file;
using addons::testing::write_file;
using addons::testing::write_vpk;
using testing::FakePlatform;
using testing::FakeShell;
using testing::TempDir;

const CallContext kOverlay{Caller::ui_overlay, "app://localhost"};
const CallContext kContent{Caller::content, "https://tools.example"};

class AddonCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = DownloadManager::create(shell_, platform_);
    ASSERT_TRUE(created) << created.error();
    manager_ = std::move(*created);
    add_addon_commands(table_, *manager_, AddonServices{[this] { return steam_roots_; }});
  }
  void TearDown() override { runner_.shutdown(); }

  // The outcome as the page gets it: the JSON, or "error: <text>".
  Json call(const CallContext& caller, const std::string& command, const Json& args = Json::object()) {
    auto reply = std::make_shared<std::promise<Json>>();
    auto outcome = reply->get_future();
    table_.dispatch(caller, command, args,
                    [reply](CommandResult r) { reply->set_value(r ? *r : Json("error: " + r.error())); });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no reply";
    return outcome.get();
  }

  // <root>/Game/left4dead2 with three add-ons: a.vpk and b.vpk carry
  // different skins at one path (spelt in two cases) and the same sound;
  // c.vpk is switched off and carries the skin too.
  fs::path make_game(const fs::path& root) {
    const fs::path game = root / "left4dead2";
    write_vpk(game / "addons" / "a.vpk",
              {{"addoninfo.txt", "AddonInfo { addontitle \"<img src=x onerror=alert(1)>\" }"},
               {"models/survivors/coach.mdl", "skin A"},
               {"sound/x.wav", "same"}});
    write_vpk(game / "addons" / "workshop" / "b.vpk",
              {{"Models/Survivors/Coach.MDL", "skin B"}, {"sound/x.wav", "same"}});
    write_vpk(game / "addons" / "c.vpk", {{"models/survivors/coach.mdl", "skin C"}});
    write_file(game / "addonlist.txt", "\"AddonList\"\r\n{\r\n\t\"c.vpk\"\t\t\"0\"\r\n}\r\n");
    return game;
  }

  TempDir dir_;
  FakeShell shell_;
  FakePlatform platform_{dir_.path()};
  std::unique_ptr<DownloadManager> manager_;
  TaskRunner runner_;
  CommandTable table_{runner_};
  std::vector<fs::path> steam_roots_;
};

TEST_F(AddonCommandsTest, ChosenFolderListsAddonsAndConflictPairs) {
  const fs::path game = make_game(dir_ / "Game");
  // The game's folder that holds left4dead2 is taken too.
  EXPECT_EQ(call(kOverlay, "set_addon_game_dir", {{"path", path_to_utf8(dir_ / "Game")}}), path_to_utf8(game));

  const Json state = call(kOverlay, "get_addons");
  ASSERT_TRUE(state.is_object()) << state;
  EXPECT_EQ(state["game"], path_to_utf8(game));
  EXPECT_EQ(state["chosen"], true);
  ASSERT_EQ(state["addons"].size(), 3u);
  EXPECT_EQ(state["addons"][0]["file"], "a.vpk");
  EXPECT_EQ(state["addons"][0]["title"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(state["addons"][0]["kinds"], Json::array({"幸存者", "声音"}));
  EXPECT_EQ(state["addons"][1]["file"], "c.vpk");
  EXPECT_EQ(state["addons"][1]["enabled"], false);
  EXPECT_EQ(state["addons"][2]["file"], "workshop/b.vpk");
  EXPECT_EQ(state["addons"][2]["enabled"], true);
  // The switched-off add-on and the identical sound are no conflict.
  EXPECT_EQ(state["conflicts"], Json::parse(R"([{"first":"a.vpk","second":"workshop/b.vpk",
                                                  "paths":["models/survivors/coach.mdl"]}])"));
}

TEST_F(AddonCommandsTest, WithoutAChosenFolderTheGameIsFoundThroughSteam) {
  EXPECT_EQ(call(kOverlay, "get_addons").get<std::string>().find("error: 未找到 Steam"), 0u);

  const fs::path steam = dir_ / "Steam";
  const fs::path library = dir_ / "Library";
  write_file(steam / "steamapps" / "libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + path_to_utf8(library) +
                 "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"550\"\t\t\"1\"\n\t\t}\n\t}\n}\n");
  write_file(library / "steamapps" / "appmanifest_550.acf", "\"AppState\"\n{\n\t\"installdir\"\t\t\"L4D2 Test\"\n}\n");
  const fs::path game = make_game(library / "steamapps" / "common" / "L4D2 Test");
  steam_roots_ = {steam};

  const Json state = call(kOverlay, "get_addons");
  ASSERT_TRUE(state.is_object()) << state;
  EXPECT_EQ(state["game"], path_to_utf8(game));
  EXPECT_EQ(state["chosen"], false);

  // A folder that is not the game's is refused and the discovery stays.
  const Json refused = call(kOverlay, "set_addon_game_dir", {{"path", path_to_utf8(dir_ / "nowhere")}});
  EXPECT_EQ(refused.get<std::string>().find("error: 游戏文件夹不存在"), 0u) << refused;
  EXPECT_EQ(call(kOverlay, "get_addons")["chosen"], false);

  // A chosen folder wins; an empty one goes back to discovery.
  const fs::path other = make_game(dir_ / "Other");
  call(kOverlay, "set_addon_game_dir", {{"path", path_to_utf8(other)}});
  EXPECT_EQ(call(kOverlay, "get_addons")["game"], path_to_utf8(other));
  EXPECT_EQ(call(kOverlay, "set_addon_game_dir", {{"path", ""}}), nullptr);
  EXPECT_EQ(call(kOverlay, "get_addons")["game"], path_to_utf8(game));
}

TEST_F(AddonCommandsTest, SwitchRewritesOnlyItsEntry) {
  const fs::path game = make_game(dir_ / "Game");
  call(kOverlay, "set_addon_game_dir", {{"path", path_to_utf8(game)}});
  EXPECT_EQ(call(kOverlay, "set_addon_enabled", {{"file", "workshop/b.vpk"}, {"enabled", false}}), nullptr);
  EXPECT_EQ(read_file(game / "addonlist.txt"),
            "\"AddonList\"\r\n{\r\n\t\"c.vpk\"\t\t\"0\"\r\n\t\"workshop\\b.vpk\"\t\t\"0\"\r\n}\r\n");
  EXPECT_EQ(call(kOverlay, "set_addon_enabled", {{"file", "c.vpk"}, {"enabled", true}}), nullptr);
  EXPECT_EQ(call(kOverlay, "get_addons")["conflicts"][0]["paths"].size(), 1u);
  EXPECT_EQ(call(kOverlay, "get_addons")["conflicts"].size(), 1u);  // a ↔ c; b is off now
}

TEST_F(AddonCommandsTest, InstallsAFinishedDownloadAndAsksBeforeReplacing) {
  const fs::path game = make_game(dir_ / "Game");
  call(kOverlay, "set_addon_game_dir", {{"path", path_to_utf8(game)}});
  const fs::path download = dir_ / "Downloads" / "a.vpk";
  write_vpk(download, {{"maps/new.bsp", "a new map"}});
  auto insert = [&](const std::string& status) {
    DownloadRecord record;
    record.url = "http://127.0.0.1/a.vpk";
    record.filename = "a.vpk";
    record.path = path_to_utf8(download);
    record.status = status;
    return *manager_->store().with_lock([&](const DownloadStore& rows) { return rows.insert_record(record); });
  };
  const std::int64_t finished = insert(status::kCompleted);
  const std::int64_t running = insert(status::kDownloading);

  const Json unfinished = call(kOverlay, "install_downloaded_addon", {{"id", running}, {"replace", true}});
  EXPECT_EQ(unfinished.get<std::string>().find("error: 下载尚未完成"), 0u) << unfinished;

  // a.vpk is there: nothing is written until the user says to replace it.
  const std::string before = read_file(game / "addons" / "a.vpk");
  EXPECT_EQ(call(kOverlay, "install_downloaded_addon", {{"id", finished}, {"replace", false}}),
            Json({{"exists", "a.vpk"}}));
  EXPECT_EQ(read_file(game / "addons" / "a.vpk"), before);
  EXPECT_EQ(call(kOverlay, "install_downloaded_addon", {{"id", finished}, {"replace", true}}),
            Json({{"installed", "a.vpk"}}));
  EXPECT_EQ(read_file(game / "addons" / "a.vpk"), read_file(download));

  // A broken download is refused with the checker's message and leaves nothing.
  fs::remove(game / "addons" / "a.vpk");
  write_file(download, "not an archive");
  const Json broken = call(kOverlay, "install_downloaded_addon", {{"id", finished}, {"replace", false}});
  EXPECT_EQ(broken.get<std::string>().find("error: 存档已损坏"), 0u) << broken;
  EXPECT_FALSE(fs::exists(game / "addons" / "a.vpk"));
}

TEST_F(AddonCommandsTest, TheSiteCallsNone) {
  const fs::path game = make_game(dir_ / "Game");
  const std::string list = read_file(game / "addonlist.txt");
  const Json calls[] = {
      Json{{"command", "get_addons"}, {"args", Json::object()}},
      Json{{"command", "set_addon_game_dir"}, {"args", {{"path", path_to_utf8(game)}}}},
      Json{{"command", "set_addon_enabled"}, {"args", {{"file", "a.vpk"}, {"enabled", false}}}},
      Json{{"command", "install_downloaded_addon"}, {"args", {{"id", 1}, {"replace", true}}}},
  };
  for (const Json& c : calls) {
    const std::string command = c["command"];
    EXPECT_FALSE(may_call(Caller::content, command)) << command;
    for (Caller ui : {Caller::ui_top, Caller::ui_bottom, Caller::ui_overlay}) EXPECT_TRUE(may_call(ui, command));
    const Json reply = call(kContent, command, c["args"]);
    EXPECT_TRUE(reply.is_string() && reply.get<std::string>().starts_with("error: ")) << command << reply;
  }
  // The site's folder was not stored: the game is still looked for through Steam.
  EXPECT_EQ(call(kOverlay, "get_addons").get<std::string>().find("error: 未找到 Steam"), 0u);
  EXPECT_EQ(read_file(game / "addonlist.txt"), list);
}

}  // namespace
}  // namespace korvalinde
