// The whole command table as the application registers it.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/access.h"
#include "app/command_table.h"
#include "download/download_manager.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {
using testing::FakePlatform;
using testing::FakeShell;
using testing::TempDir;

const CallContext kTitleBar{Caller::ui_top, "app://localhost"};

// register_commands runs twice, once with a null DownloadManager and once with a real one. The
// null case must leave out the ten download commands and the four addon commands while keeping the
// rest in the same relative order, 15 names against 29.
TEST(CommandRegistry, NamesAreInTheirDocumentedOrder) {
  TempDir dir;
  FakeShell shell;
  FakePlatform platform(dir.path());
  auto downloads = DownloadManager::create(shell, platform);
  ASSERT_TRUE(downloads) << downloads.error();
  const std::vector<std::string> without_downloads = {
      "show_in_folder", "open_file",           "pick_folder",        "pick_vpk_file", "pick_folders",
      "pick_vpk_files", "clear_cache",         "restart_app",        "pack_vpk",      "unpack_vpk",
      "bridge_message", "set_overlay_visible", "set_overlay_region", "check_update",  "install_update"};
  const std::vector<std::string> with_downloads = {"show_in_folder",
                                                   "open_file",
                                                   "start_download",
                                                   "pause_download",
                                                   "resume_download",
                                                   "delete_download",
                                                   "get_history",
                                                   "get_download_dir",
                                                   "set_download_dir",
                                                   "get_workshop_image_download",
                                                   "set_workshop_image_download",
                                                   "download_workshop_item",
                                                   "pick_folder",
                                                   "pick_vpk_file",
                                                   "pick_folders",
                                                   "pick_vpk_files",
                                                   "clear_cache",
                                                   "restart_app",
                                                   "pack_vpk",
                                                   "unpack_vpk",
                                                   "bridge_message",
                                                   "set_overlay_visible",
                                                   "set_overlay_region",
                                                   "check_update",
                                                   "install_update",
                                                   "get_addons",
                                                   "set_addon_game_dir",
                                                   "set_addon_enabled",
                                                   "install_downloaded_addon"};
  const std::vector<std::string> on_ui_thread = {"show_in_folder", "open_file", "restart_app", "set_overlay_visible",
                                                 "set_overlay_region"};
  // Each pass builds its own runner and table, so the two registrations cannot see each other's
  // commands.
  for (DownloadManager* manager : {static_cast<DownloadManager*>(nullptr), downloads->get()}) {
    TaskRunner runner;
    CommandTable table(runner);
    register_commands(table, {shell, platform, manager});
    // names() is compared as a whole vector, so both the set of names and the registration order
    // are checked.
    EXPECT_EQ(table.names(), manager ? with_downloads : without_downloads);
    for (const auto& name : table.names()) {
      bool ui = std::find(on_ui_thread.begin(), on_ui_thread.end(), name) != on_ui_thread.end();
      // Exactly the five listed commands run on the UI thread; every other registered command must
      // not.
      EXPECT_EQ(table.find(name)->runs_on == RunsOn::UiThread, ui) << name;
    }
  }
}

// UI-thread commands run inside dispatch, so each reply is already recorded when dispatch returns
// and nothing has to wait.
TEST(DesktopCommands, UiThreadCommandsRunDuringDispatch) {
  TempDir dir;
  FakeShell shell;
  FakePlatform platform(dir.path());
  TaskRunner runner;
  CommandTable table(runner);
  // Registered without a DownloadManager; only desktop commands are used here.
  register_commands(table, {shell, platform});

  std::vector<Json> replies;
  // An error becomes a tagged string, so it shows up in the comparison below instead of being
  // taken for success.
  auto record = [&](CommandResult r) { replies.push_back(r ? *r : Json("error: " + r.error())); };
  // The file name mixes quotes, shell syntax and non-ASCII letters; the recorded platform actions
  // must carry it unchanged.
  const std::string odd_path = (dir / "it's \"quoted\" $(x) & ; | ünï.vpk").string();
  std::ofstream(odd_path) << "x";
  const std::string script = (dir / "a.sh").string();
  std::ofstream(script) << "x";
  table.dispatch(kTitleBar, "show_in_folder", Json{{"path", odd_path}}, record);
  table.dispatch(kTitleBar, "show_in_folder", Json{{"path", "https://example.com/"}}, record);
  table.dispatch(kTitleBar, "open_file", Json{{"path", odd_path}}, record);
  table.dispatch(kTitleBar, "open_file", Json{{"path", script}}, record);
  table.dispatch(kTitleBar, "open_file", Json{{"path", "/does/not/exist"}}, record);
  table.dispatch(kTitleBar, "set_overlay_visible", Json{{"visible", false}}, record);
  // These ran synchronously: their replies are already here.
  EXPECT_EQ(replies, (std::vector<Json>(6, nullptr)));
  // All six calls replied null, yet only three reached the platform: revealing a URL and opening a
  // missing file do nothing, and opening the script reveals it instead.
  EXPECT_EQ(platform.actions(), (std::vector<std::pair<std::string, std::string>>{
                                    {"reveal", odd_path}, {"open", odd_path}, {"reveal", script}}));

  // restart_app asks the shell to restart and sends no reply, so the reply count stays at six.
  table.dispatch(kTitleBar, "restart_app", Json::object(), record);
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_EQ(replies.size(), 6u) << "restart_app never settles";
}

// Every command the application registers, the download commands included.
std::vector<std::string> every_command() {
  TempDir dir;
  FakeShell shell;
  FakePlatform platform(dir.path());
  auto downloads = DownloadManager::create(shell, platform);
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
  // functions that return void.
  EXPECT_TRUE(downloads) << downloads.error();
  TaskRunner runner;
  CommandTable table(runner);
  register_commands(table, {shell, platform, downloads->get()});
  return table.names();
}

// may_call is a rule on caller and name alone: the content view may call only the exact name
// bridge_message, the top and bottom views may call everything except set_overlay_region, and the
// overlay may call everything.
TEST(Access, TheContentViewCallsOnlyTheBridgeAndOurPagesCallEverything) {
  const auto commands = every_command();
  // 29 matches the full list in the registry test, so the loop below covers every command.
  ASSERT_EQ(commands.size(), 29u);
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(may_call(Caller::content, command), command == "bridge_message");
    // The overlay alone says where it takes the pointer.
    const bool overlay_only = command == "set_overlay_region";
    for (Caller caller : {Caller::ui_top, Caller::ui_bottom}) EXPECT_EQ(may_call(caller, command), !overlay_only);
    EXPECT_TRUE(may_call(Caller::ui_overlay, command));
  }
  // Matching is case-sensitive, and the empty name is refused.
  EXPECT_FALSE(may_call(Caller::content, "Bridge_message"));
  EXPECT_FALSE(may_call(Caller::content, ""));
}

}  // namespace
}  // namespace korvalinde
