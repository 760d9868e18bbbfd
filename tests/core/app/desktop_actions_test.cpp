#include "app/desktop_actions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "fake_shell.h"
#include "platform/path_text.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {

// Calls come from the title-bar view, which may call every command.
using testing::FakePlatform;
using testing::FakeShell;
using testing::TempDir;

TEST(Pickers, AnswersBecomeNullStringsOrArrays) {
  struct Case {
    const char* name;
    PickerKind kind;
    PickerAnswer answer;
    Json expected;
  };
  const std::vector<std::string> two = {"/a b/one.vpk", "/c/two.vpk"};
  const Case cases[] = {
      {"folder cancelled", PickerKind::Folder, std::nullopt, Json(nullptr)},
      {"folder chosen", PickerKind::Folder, std::vector<std::string>{"/home/u/addons"}, Json("/home/u/addons")},
      {"file chosen", PickerKind::VpkFile, std::vector<std::string>{"/x.vpk"}, Json("/x.vpk")},
      {"folders cancelled is null, not []", PickerKind::Folders, std::nullopt, Json(nullptr)},
      {"files cancelled is null, not []", PickerKind::VpkFiles, std::nullopt, Json(nullptr)},
      {"files keep dialog order", PickerKind::VpkFiles, two, Json(two)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.picker_handler = [&](const PickerRequest&, PickerReply reply) {
      // The answer comes later, from another thread, as a real dialog's would.
      std::thread([reply, answer = c.answer] { reply.send(answer); }).detach();
    };
    auto result = pick(shell, c.kind);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(Pickers, RequestShapes) {
  FakeShell shell;
  for (auto kind : {PickerKind::Folder, PickerKind::VpkFile, PickerKind::Folders, PickerKind::VpkFiles}) {
    (void)pick(shell, kind);
  }
  auto requests = shell.picker_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].kind, PickerRequest::Kind::Folder);
  EXPECT_FALSE(requests[0].multiple);
  EXPECT_TRUE(requests[0].filters.empty());
  EXPECT_EQ(requests[2].kind, PickerRequest::Kind::Folder);
  EXPECT_TRUE(requests[2].multiple);
  for (int i : {1, 3}) {
    EXPECT_EQ(requests[i].kind, PickerRequest::Kind::OpenFile);
    ASSERT_EQ(requests[i].filters.size(), 1u);
    EXPECT_EQ(requests[i].filters[0].name, "VPK Files");
    EXPECT_EQ(requests[i].filters[0].extensions, std::vector<std::string>{"vpk"});
  }
  EXPECT_FALSE(requests[1].multiple);
  EXPECT_TRUE(requests[3].multiple);
}

TEST(Pickers, DroppedReplyIsChannelClosed) {
  FakeShell shell;
  shell.picker_handler = [](const PickerRequest&, PickerReply reply) {
    std::thread([reply] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }).detach();
  };
  auto result = pick(shell, PickerKind::Folders);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "channel closed");
}

TEST(ClearCache, WritesTheFlagTwiceAsOneAndReportsFolderErrors) {
  TempDir dir;
  FakePlatform platform(dir.path());
  ASSERT_TRUE(clear_cache(platform));
  ASSERT_TRUE(clear_cache(platform));
  std::ifstream flag(dir / "local" / ".clear_cache_flag", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(flag), {}), "pending");

  platform.folder_error = "No home directory found";
  auto failed = clear_cache(platform);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No home directory found");
}

TEST(OverlayVisibility, FocusRules) {
  struct Case {
    const char* name;
    bool visible;
    bool has_overlay, has_content;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"show focuses the overlay", true, true, true, {{"show", "ui_overlay"}, {"focus", "ui_overlay"}}},
      {"hide focuses content", false, true, true, {{"hide", "ui_overlay"}, {"focus", "content"}}},
      {"hide without content", false, true, false, {{"hide", "ui_overlay"}}},
      {"no overlay does nothing", true, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    if (!c.has_overlay) shell.remove_view("ui_overlay");
    if (!c.has_content) shell.remove_view("content");
    set_overlay_visible(shell, c.visible);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& call : shell.view_calls()) got.emplace_back(call.action, call.label);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(OpenFile, OpensOnlyExistingLocalDocumentsAndRevealsProgramsAndScripts) {
  namespace fs = std::filesystem;
  TempDir dir;
  auto make = [&](const std::string& name, bool executable = false) {
    const auto path = dir / path_from_utf8(name);
    std::ofstream(path) << "x";
    if (executable) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
    return path_to_utf8(path);
  };
  fs::create_directories(dir / "folder");
  struct Case {
    std::string path;
    OpenAction expected;
  };
  std::vector<Case> cases = {
      {make("mod.vpk"), OpenAction::Open},
      {make("模组 说明.txt"), OpenAction::Open},
      {path_to_utf8(dir / "folder"), OpenAction::Open},
      {make("setup.EXE"), OpenAction::Reveal},
      {make("install.bat"), OpenAction::Reveal},
      {make("launcher.desktop"), OpenAction::Reveal},
      {path_to_utf8(dir / "missing.vpk"), OpenAction::Ignore},
      {"https://example.com/x.vpk", OpenAction::Ignore},
      {"file:///etc/passwd", OpenAction::Ignore},
      {"javascript:alert(1)", OpenAction::Ignore},
      {"relative/mod.vpk", OpenAction::Ignore},
      {"", OpenAction::Ignore},
  };
  if (kWindowsPathRules) {
    cases.push_back({"\\\\server\\share\\setup.exe", OpenAction::Ignore});  // a network share
    cases.push_back({"//server/share/mod.vpk", OpenAction::Ignore});
    cases.push_back({"C:relative.vpk", OpenAction::Ignore});
  } else {
    // Links and execute bits: Linux runs what carries one, whatever its name.
    fs::create_symlink(make("run.sh"), dir / "notes.txt");
    cases.push_back({make("tool", /*executable=*/true), OpenAction::Reveal});
    cases.push_back({path_to_utf8(dir / "notes.txt"), OpenAction::Reveal});  // a link to a script
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(open_action_for(c.path), c.expected);
  }
}

}  // namespace
}  // namespace korvalinde
