/*
 * Tests the desktop actions behind the commands: file and folder pickers answered asynchronously
 * through FakeShell, the cache-clearing flag, showing and hiding the overlay with focus,
 * conversion of page-supplied rectangles into overlay bounds, native drop payloads, and the choice
 * to open, reveal or ignore a path. FakeShell and FakePlatform record what each action asked for,
 * so the tests compare those records rather than real windows or files. One test goes through a
 * CommandTable to check that only the overlay may set its region.
 */
#include "app/desktop_actions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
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

// pick blocks until the reply is sent. Single-choice kinds turn the one chosen path into a string,
// multiple-choice kinds turn the paths into an array in dialog order, and a cancel (nullopt)
// becomes null for every kind.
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
    // The handler returns at once, and the detached thread holds copies of the reply and the
    // answer, so both outlive the handler and this loop iteration.
    shell.picker_handler = [&](const PickerRequest&, PickerReply reply) {
      // The answer comes later, from another thread, as a real dialog's would.
      std::thread([reply, answer = c.answer] { reply.send(answer); }).detach();
    };
    auto result = pick(shell, c.kind);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

// No handler is set, so pick's results are discarded and only the recorded requests are checked.
TEST(Pickers, RequestShapes) {
  FakeShell shell;
  for (auto kind : {PickerKind::Folder, PickerKind::VpkFile, PickerKind::Folders, PickerKind::VpkFiles}) {
    (void)pick(shell, kind);
  }
  auto requests = shell.picker_requests();
  ASSERT_EQ(requests.size(), 4u);
  // Folder kinds ask for a folder with no filters, VPK kinds ask to open a file with the single
  // "VPK Files" filter on the vpk extension, and the plural kinds set multiple.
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
  // The thread holds the reply for 20 ms and then drops it without sending, so pick has to notice
  // the abandoned reply instead of waiting forever.
  shell.picker_handler = [](const PickerRequest&, PickerReply reply) {
    std::thread([reply] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }).detach();
  };
  auto result = pick(shell, PickerKind::Folders);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "channel closed");
}

// After two calls the flag file still holds exactly "pending", so the second write replaces the
// first rather than appending to it.
TEST(ClearCache, WritesTheFlagTwiceAsOneAndReportsFolderErrors) {
  TempDir dir;
  FakePlatform platform(dir.path());
  ASSERT_TRUE(clear_cache(platform));
  ASSERT_TRUE(clear_cache(platform));
  std::ifstream flag(dir / "local" / ".clear_cache_flag", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(flag), {}), "pending");

  // An error from the platform's folder lookup is returned verbatim.
  platform.folder_error = "No home directory found";
  auto failed = clear_cache(platform);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No home directory found");
}

// Showing shows and focuses the overlay. Hiding hides it and focuses content only if a content
// view exists. Without an overlay, no view call is made at all.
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
    // The calls are compared in order, so the hide must come before the focus change.
    for (const auto& call : shell.view_calls()) got.emplace_back(call.action, call.label);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(OverlayRegion, RectanglesAreCheckedCoveredByWholePixelsAndClamped) {
  struct Case {
    const char* name;
    Json rects;
    std::optional<std::vector<Bounds>> expected;  // nullopt: refused
  };
  const Json many = [] {
    Json list = Json::array();
    for (int i = 0; i < 40; ++i) list.push_back({{"x", i * 10}, {"y", 0}, {"width", 5}, {"height", 5 + i}});
    return list;
  }();
  // Only 32 rectangles are kept: the first 31 as given, and one covering rectangles 31 to 39, from
  // x 310 to 395 (width 85) and up to the tallest height, 5 + 39 = 44.
  std::vector<Bounds> capped;
  for (int i = 0; i < 31; ++i) capped.push_back({i * 10, 0, 5, static_cast<std::uint32_t>(5 + i)});
  capped.push_back({310, 0, 85, 44});  // the 32nd and all after it
  const Case cases[] = {
      {"none", Json::array(), std::vector<Bounds>{}},
      {"fractions grow outward", Json::array({{{"x", 10.5}, {"y", 0.2}, {"width", 100}, {"height", 20.1}}}),
       std::vector<Bounds>{{10, 0, 101, 21}}},
      {"clamped to the view's corner and the largest extent",
       Json::array({{{"x", -50}, {"y", -5}, {"width", 80}, {"height", 1e12}}}),
       std::vector<Bounds>{{0, 0, 30, static_cast<std::uint32_t>(kMaxOverlayExtent)}}},
      {"empty and negative ones are left out",
       Json::array({{{"x", 1}, {"y", 1}, {"width", 0}, {"height", 9}},
                    {{"x", 5}, {"y", 5}, {"width", -3}, {"height", 9}},
                    {{"x", -20}, {"y", 0}, {"width", 10}, {"height", 9}},
                    {{"x", 2}, {"y", 3}, {"width", 4}, {"height", 5}}}),
       std::vector<Bounds>{{2, 3, 4, 5}}},
      {"more than 32 keep everything reachable", many, capped},
      {"not a list", Json{{"x", 1}}, std::nullopt},
      {"null", Json(nullptr), std::nullopt},
      {"not an object", Json::array({1, 2, 3, 4}), std::nullopt},
      {"missing member", Json::array({{{"x", 1}, {"y", 1}, {"width", 5}}}), std::nullopt},
      {"text for a number", Json::array({{{"x", "1"}, {"y", 1}, {"width", 5}, {"height", 5}}}), std::nullopt},
      {"not finite", Json::array({{{"x", 1}, {"y", 1}, {"width", 5}, {"height", std::nan("")}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = overlay_rects_from(c.rects);
    if (!c.expected) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.expected);
  }
}

// Only set_overlay_region is registered, and its replies arrive during dispatch, so all six are
// recorded by the time errors is checked. The content and title-bar callers are refused, a
// non-list `rects` and a missing `modal` are argument errors, and only the two valid calls reach
// the shell, the second as an empty region with modal true.
TEST(OverlayRegion, OnlyTheOverlaySetsItAndABadListChangesNothing) {
  TempDir dir;
  FakeShell shell;
  FakePlatform platform(dir.path());
  TaskRunner runner;
  CommandTable table(runner);
  add_set_overlay_region(table, shell);
  std::vector<std::string> errors;
  auto call = [&](Caller caller, Json args) {
    table.dispatch({caller, "app://localhost"}, "set_overlay_region", args,
                   [&](CommandResult result) { errors.push_back(result ? "" : result.error()); });
  };
  const Json panel = Json::array({{{"x", 900}, {"y", 35}, {"width", 600}, {"height", 863}}});
  call(Caller::ui_overlay, {{"rects", panel}, {"modal", false}});
  call(Caller::ui_overlay, {{"rects", Json::array()}, {"modal", true}});
  call(Caller::content, {{"rects", Json::array()}, {"modal", false}});
  call(Caller::ui_top, {{"rects", Json::array()}, {"modal", false}});
  call(Caller::ui_overlay, {{"rects", "everything"}, {"modal", false}});
  call(Caller::ui_overlay, {{"rects", panel}});
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(errors[2], "command set_overlay_region is not available to this page");
  EXPECT_EQ(errors[3], "command set_overlay_region is not available to this page");
  EXPECT_NE(errors[4].find("invalid args `rects`"), std::string::npos) << errors[4];
  EXPECT_NE(errors[5].find("missing required key modal"), std::string::npos) << errors[5];
  EXPECT_EQ(shell.overlay_regions(), (std::vector<testing::OverlayRegion>{{{{900, 35, 600, 863}}, false}, {{}, true}}));

  // With the overlay view removed, a valid call adds nothing to the recorded regions.
  shell.remove_view("ui_overlay");
  call(Caller::ui_overlay, {{"rects", panel}, {"modal", false}});
  EXPECT_EQ(shell.overlay_regions().size(), 2u) << "no overlay, nothing to shape";
}

// native_drop_payload keeps only absolute paths that exist, in the given order, and marks which
// are folders. Relative paths, URLs and missing files are dropped, and when nothing is left it
// returns no payload; x keeps its fraction.
TEST(NativeDrop, CarriesExistingLocalPathsWithTheirKind) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "模组 文件夹");
  std::ofstream(dir / "a.vpk") << "x";
  const std::string folder = path_to_utf8(dir / "模组 文件夹");
  const std::string file = path_to_utf8(dir / "a.vpk");
  auto payload = native_drop_payload(
      12.5, 40, {folder, "relative/x", "https://example.com/a.vpk", path_to_utf8(dir / "gone"), file});
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload,
            (Json{{"x", 12.5},
                  {"y", 40},
                  {"items", {{{"path", folder}, {"isFolder", true}}, {{"path", file}, {"isFolder", false}}}}}));
  EXPECT_FALSE(native_drop_payload(1, 1, {"relative/x", path_to_utf8(dir / "gone")})) << "nothing to send";
  EXPECT_FALSE(native_drop_payload(1, 1, {}));
}

TEST(OpenFile, OpensOnlyExistingLocalDocumentsAndRevealsProgramsAndScripts) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Writes a one-byte file, optionally adds the owner's execute bit, and returns the file's UTF-8
  // path.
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
  // Existing files and folders open, and program and script extensions are revealed whatever their
  // case. URLs of any scheme, relative paths, missing files and the empty string are ignored.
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
  // Network shares and drive-relative paths are checked only under Windows path rules, and the
  // execute-bit and link cases only elsewhere.
  if (kWindowsPathRules) {
    cases.push_back({"\\\\server\\share\\setup.exe", OpenAction::Ignore});  // a network share
    cases.push_back({"//server/share/mod.vpk", OpenAction::Ignore});
    cases.push_back({"C:relative.vpk", OpenAction::Ignore});
  } else {
    // Links and execute bits: Linux runs what carries one, whatever its name.
    fs::create_symlink(make("run.sh"), dir / "notes.txt");
    cases.push_back({make("tool", /*executable=*/true), OpenAction::Reveal});
    // notes.txt is a link whose target is run.sh, so the target, not the link's own name, decides
    // the action.
    cases.push_back({path_to_utf8(dir / "notes.txt"), OpenAction::Reveal});  // a link to a script
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(open_action_for(c.path), c.expected);
  }
}

}  // namespace
}  // namespace korvalinde
