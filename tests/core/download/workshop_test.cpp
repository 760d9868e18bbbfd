/*
 * Tests how workshop items are named and downloaded. The naming tests call the two name functions
 * directly with tables of title, id and expected name. WorkshopTest sends items through
 * download_workshop_item to the fixture's local server and checks files on disk, store rows and
 * events. It reads a file only after wait_finished has seen both the finished event and the end of
 * the run. DownloadCommandsTest registers the commands in a table and calls them through dispatch,
 * as the pages do, to check argument handling, error texts and the shape of history records.
 */
#include "download/workshop.h"

#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "base/utf8.h"
#include "download/download_events.h"
#include "download/file_naming.h"
#include "manager_fixture.h"

namespace korvalinde {
namespace {

// Calls come from the title-bar view, which may call every command.
const CallContext kTitleBar{Caller::ui_top, "app://localhost"};

using testing::ManagerTest;
using testing::read_file;
using testing::served_bytes;
using testing::wait_until;
using namespace std::chrono_literals;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Counts scalar values by skipping UTF-8 continuation bytes, whose top two bits are 10. For
// example, the four-byte 😀 adds 1, because its three trailing bytes each add 0. The count is right
// only for valid UTF-8.
std::size_t scalars(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

TEST(WorkshopNaming, ItemNamesKeepToFortyTwoCharacters) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  struct Case {
    std::string title;
    std::string id;
    std::string name;
  };
  // The name is title, '_', id and '.vpk', kept within 42 scalars. A 10-digit id gives a suffix of
  // 1 + 10 + 4 = 15, leaving 27, so a 27-character title stays whole. Titles of 28 or 30 are cut
  // to 24 characters plus the three-character mark: 24 + 3 + 15 = 42. A 34-digit id gives a suffix
  // of 39 and leaves 3, so 'abc' fits but 'abcd' shrinks to the mark alone.
  const Case cases[] = {
      {"Tank Skin", "123456", "Tank Skin_123456.vpk"},
      {"", "123456", "_123456.vpk"},
      {"Tank Skin", "unknown", "Tank Skin_unknown.vpk"},
      // 10-digit id: a suffix of 15, room for 27.
      {thirty, "1234567890", thirty.substr(0, 24) + "..._1234567890.vpk"},
      {thirty.substr(0, 27), "1234567890", thirty.substr(0, 27) + "_1234567890.vpk"},
      {thirty.substr(0, 28), "1234567890", thirty.substr(0, 24) + "..._1234567890.vpk"},
      // Counted in Unicode scalar values, not bytes or UTF-16 units.
      {repeat("坦", 27), "1234567890", repeat("坦", 27) + "_1234567890.vpk"},
      {repeat("😀", 28), "1234567890", repeat("😀", 24) + "..._1234567890.vpk"},
      // Suffix of 39: only the mark fits before it.
      {"abcd", std::string(34, '7'), "..._" + std::string(34, '7') + ".vpk"},
      {"abc", std::string(34, '7'), "abc_" + std::string(34, '7') + ".vpk"},
      // Suffix of 40 or 41: a title that does not fit is dropped.
      {"ab", std::string(35, '7'), "ab_" + std::string(35, '7') + ".vpk"},
      {"abc", std::string(35, '7'), "_" + std::string(35, '7') + ".vpk"},
      {"a", std::string(36, '7'), "a_" + std::string(36, '7') + ".vpk"},
      {"ab", std::string(36, '7'), "_" + std::string(36, '7') + ".vpk"},
      // Suffix of 42 or more: the suffix alone.
      {"", std::string(37, '7'), "_" + std::string(37, '7') + ".vpk"},
      {"a", std::string(37, '7'), "_" + std::string(37, '7') + ".vpk"},
      {"a", std::string(50, '7'), "_" + std::string(50, '7') + ".vpk"},
  };
  for (const Case& c : cases) {
    std::string name = workshop_item_file_name(c.title, c.id);
    EXPECT_EQ(name, c.name) << c.title << " / " << c.id;
    // Only ids of up to 37 digits keep the suffix at 42 or less. Longer ids give a bare suffix
    // that is already over the bound, as the 50-digit case shows with its 55 scalars.
    if (c.id.size() <= 37) {
      EXPECT_LE(scalars(name), 42u) << name;
    }
  }
  // The cut 😀 title lands exactly on the limit: 24 + 3 + 15 = 42 scalars, although the name is 96
  // + 18 = 114 bytes.
  EXPECT_EQ(scalars(workshop_item_file_name(repeat("😀", 28), "1234567890")), 42u);
}

TEST(WorkshopNaming, ImagesKeepTheWholeTitle) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  EXPECT_EQ(workshop_image_file_name(thirty, "1234567890"), thirty + "_1234567890.jpg");
  EXPECT_EQ(workshop_image_file_name("", "123456"), "_123456.jpg");
}

// For each id holding a separator, a parent step or a drive-style colon, both names must come out
// as a bare file name: no '/', '\\' or ':' remains, and std::filesystem sees a single filename
// component.
TEST(WorkshopNaming, AnIdCannotCarryTheFileOutOfTheFolder) {
  for (const char* id : {"../../evil", "..\\..\\evil", "a/b", "C:x"}) {
    for (const std::string& name : {workshop_item_file_name("t", id), workshop_image_file_name("t", id)}) {
      EXPECT_EQ(name.find_first_of("/\\:"), std::string::npos) << id << " -> " << name;
      EXPECT_EQ(std::filesystem::path(name).filename().string(), name);
    }
  }
}

TEST(WorkshopNaming, AnyIdKeepsTheExtensionWithin255Bytes) {
  const std::string digits250(250, '7');
  struct Case {
    std::string title;
    std::string id;
  };
  // Each case would pass 255 bytes if kept whole: 250 digits with a title, 100 three-byte
  // characters, or 60 emoji with 252 digits ending in a multi-byte character. Each name must still
  // fit kMaxFileNameBytes, end in its own extension and pass validate_utf8, so any cut falls
  // between whole characters.
  const Case cases[] = {
      {"Tank Skin", digits250},
      {repeat("坦", 90), digits250},
      {"t", std::string(300, '7') + ".exe"},  // a crafted id that would end the name in its own extension
      {"t", repeat("坦", 100)},
      {repeat("😀", 60), std::string(252, '7') + "中"},
  };
  for (const Case& c : cases) {
    for (auto [name, extension] : {std::pair{workshop_item_file_name(c.title, c.id), ".vpk"},
                                   std::pair{workshop_image_file_name(c.title, c.id), ".jpg"}}) {
      EXPECT_LE(name.size(), kMaxFileNameBytes) << c.id.size();
      EXPECT_TRUE(name.ends_with(extension)) << name;
      EXPECT_FALSE(validate_utf8(name)) << name;
    }
  }
  // Ids the site really sends are kept whole.
  EXPECT_EQ(workshop_item_file_name("", std::string(250, '7')), "_" + std::string(250, '7') + ".vpk");
}

class WorkshopTest : public ManagerTest {
 protected:
  Expected<std::vector<std::int64_t>> download(const std::string& address, const std::string& title,
                                               std::optional<std::string> preview, const std::string& item_id) {
    return download_workshop_item(*manager_, WorkshopItem{address, title, std::move(preview), item_id});
  }
  // Waits for the finished event, then polls until the manager no longer reports the id as
  // running. An ASSERT failure here returns only from this helper, so the calling test carries on.
  void wait_finished(std::int64_t id) {
    ASSERT_TRUE(wait_for_event(id, event::kDownloadFinished));
    ASSERT_TRUE(wait_until([&] { return !manager_->is_running(id); }));
  }
};

// The first id is the item and the second is the preview. Both take the stem 'Tank Skin_123456'
// and differ only in extension.
TEST_F(WorkshopTest, TheItemAndItsPreviewLandInTheDownloadsFolderNamedAfterTheTitle) {
  auto ids = download(url("/file/3000/item.vpk"), "Tank Skin", url("/file/700/preview.jpg"), "123456");
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  wait_finished((*ids)[0]);
  wait_finished((*ids)[1]);
  EXPECT_EQ(read_file(downloads_folder() / "Tank Skin_123456.vpk"), served_bytes(0, 3000));
  EXPECT_EQ(read_file(downloads_folder() / "Tank Skin_123456.jpg"), served_bytes(0, 700));
  EXPECT_EQ(row((*ids)[0]).url, url("/file/3000/item.vpk"));
  EXPECT_EQ(row((*ids)[1]).filename, "Tank Skin_123456.jpg");
}

// Every character of this title is one that Windows forbids in file names, so the title cleans to
// nothing and only '_77' remains. The rows already hold their paths before any transfer ends.
// Those paths lie under the folder stored with set_download_dir.
TEST_F(WorkshopTest, TheStoredFolderWinsAndATitleThatCleansToNothingLeavesTheSuffix) {
  auto chosen = dir_ / "chosen";
  std::filesystem::create_directories(chosen);
  ASSERT_TRUE(manager_->set_download_dir(chosen.string()));
  auto ids = download(url("/file/100/a.vpk"), "<>:\"/\\|?*", url("/file/50/a.jpg"), "77");
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(row((*ids)[0]).path, (chosen / "_77.vpk").string());
  EXPECT_EQ(row((*ids)[1]).path, (chosen / "_77.jpg").string());
  wait_finished((*ids)[0]);
  EXPECT_EQ(read_file(chosen / "_77.vpk"), served_bytes(0, 100));
}

TEST_F(WorkshopTest, WithoutAStoredFolderOrADownloadsFolderTheWorkingFolderIsUsed) {
  // The platform fails to report a Downloads folder and no folder is stored, so the path falls
  // back to '.'. The /hang address keeps the transfer open while the row is read.
  platform_.folder_error = "no Downloads folder";
  auto ids = download(url("/hang"), "Tank Skin", std::nullopt, "1");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(row((*ids)[0]).path, (std::filesystem::path(".") / "Tank Skin_1.vpk").string());
}

TEST_F(WorkshopTest, WithoutAPreviewAddressOneIdComesBack) {
  // An absent preview and an empty one are treated alike: only the item is queued.
  for (std::optional<std::string> preview : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto ids = download(url("/hang"), "Tank Skin", preview, "123456");
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(ids->size(), 1u);
  }
}

// A fresh store reports images on. Once they are off, the preview address is ignored and the
// title-based name is not used. Until the server answers, the row holds a fixed text as its
// filename and the bare folder as its path. After the server answers, the name it sends becomes
// the filename. The test switches images back on at the end.
TEST_F(WorkshopTest, WithImagesOffTheServerNamesTheFileAndNoImageIsFetched) {
  EXPECT_EQ(workshop_images_enabled(*manager_).value(), true);  // a fresh installation
  ASSERT_TRUE(set_workshop_images_enabled(*manager_, false));
  EXPECT_EQ(workshop_images_enabled(*manager_).value(), false);

  auto waiting = download(url("/hang"), "Tank Skin", url("/file/50/a.jpg"), "123456");
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(row((*waiting)[0]).filename, "正在获取...");
  EXPECT_EQ(row((*waiting)[0]).path, downloads_folder().string());

  auto named = download(url("/file/400/server-name.vpk"), "Tank Skin", url("/file/50/a.jpg"), "123456");
  ASSERT_TRUE(named) << named.error();
  ASSERT_EQ(named->size(), 1u);
  wait_finished((*named)[0]);
  EXPECT_EQ(row((*named)[0]).filename, "server-name.vpk");
  EXPECT_EQ(read_file(downloads_folder() / "server-name.vpk"), served_bytes(0, 400));

  ASSERT_TRUE(set_workshop_images_enabled(*manager_, true));
  EXPECT_EQ(workshop_images_enabled(*manager_).value(), true);
}

TEST_F(WorkshopTest, ARunningDownloadOfTheSameItemIsReplaced) {
  // 4 << 20 is 4 MiB. The size and the slow option are there so the first transfer is still
  // running when the second request arrives.
  const std::string address = url("/file/" + std::to_string(4 << 20) + "/item.vpk?slow=40");
  auto first = download(address, "Tank Skin", std::nullopt, "9");
  ASSERT_TRUE(first) << first.error();
  const std::int64_t first_id = (*first)[0];
  // Only a download that has started is replaced. A still-waiting one of the same item is kept, as
  // AWaitingDownloadOfTheSameItemKeepsRunning shows.
  ASSERT_TRUE(wait_for_event(first_id, event::kDownloadStarted));

  // The second request removes the first row, records exactly one pause event for it and stops it.
  // The second download then writes the whole 4 MiB under the same name.
  auto second = download(address, "Tank Skin", std::nullopt, "9");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(has_row(first_id));
  EXPECT_EQ(count_events(first_id, event::kDownloadPaused), 1);
  EXPECT_FALSE(manager_->is_running(first_id));
  const std::int64_t second_id = (*second)[0];
  wait_finished(second_id);
  EXPECT_TRUE(read_file(downloads_folder() / "Tank Skin_9.vpk") == served_bytes(0, 4 << 20));
}

TEST_F(WorkshopTest, AWaitingDownloadOfTheSameItemKeepsRunning) {
  // Both downloads go to /hang and no start event is awaited, so both stay running side by side in
  // two rows.
  auto first = download(url("/hang"), "Tank Skin", std::nullopt, "9");
  auto second = download(url("/hang"), "Tank Skin", std::nullopt, "9");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(manager_->is_running((*first)[0]));
  EXPECT_TRUE(manager_->is_running((*second)[0]));
  EXPECT_EQ(row_count(), 2u);
}

TEST_F(WorkshopTest, TheSiteStartingTheSameDownloadInTheBrowserIsDropped) {
  const std::string address = url("/file/100/item.vpk");
  auto ids = download(address, "Tank Skin", url("/file/50/preview.jpg"), "5");
  ASSERT_TRUE(ids) << ids.error();
  // Both finished: only the claim, not a running duplicate, can drop the next one.
  wait_finished((*ids)[0]);
  wait_finished((*ids)[1]);
  // The item's address was claimed, so the browser's download of it adds no row and the count
  // stays at the two workshop rows.
  manager_->take_over_browser_download(address, (downloads_folder() / "item.vpk").string());
  EXPECT_EQ(row_count(), 2u);
  // The preview address is not claimed: the browser's copy of it is taken over.
  manager_->take_over_browser_download(url("/file/50/preview.jpg"), (downloads_folder() / "p.jpg").string());
  EXPECT_EQ(row_count(), 3u);
}

// A folder with a child now stands where the store file was, so the store cannot be opened. The
// download returns the store's error text and creates no file. Reading the images setting fails
// with the same text.
TEST_F(WorkshopTest, AStoreThatCannotBeReadStartsNothing) {
  std::filesystem::remove(database_file());
  std::filesystem::create_directories(database_file() / "blocked");
  auto ids = download(url("/file/100/item.vpk"), "Tank Skin", std::nullopt, "5");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(downloads_folder() / "Tank Skin_5.vpk"));
  auto enabled = workshop_images_enabled(*manager_);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "unable to open database file");
}

// The commands as the pages call them.
class DownloadCommandsTest : public ManagerTest {
 protected:
  // Registers the command handlers with this fixture's shell, platform and manager, after the base
  // SetUp has built them.
  void SetUp() override {
    ManagerTest::SetUp();
    register_commands(table_, {shell_, platform_, manager_.get()});
  }
  // Dispatches the command as the title bar and blocks on a promise that the reply callback
  // fulfils. With no reply after 30 seconds, it returns a failure so the run does not hang.
  CommandResult call(std::string_view name, const Json& args) {
    std::promise<CommandResult> promise;
    auto reply = promise.get_future();
    table_.dispatch(kTitleBar, name, args, [&promise](CommandResult result) { promise.set_value(std::move(result)); });
    if (reply.wait_for(30s) != std::future_status::ready) return fail("no reply");
    return reply.get();
  }

  // runner_ is declared before table_, so it is constructed first and already exists when table_
  // receives it.
  TaskRunner runner_;
  CommandTable table_{runner_};
};

// With no folder stored, get_download_dir returns null. The images switch goes off and back on
// through the commands.
TEST_F(DownloadCommandsTest, CommandsReachTheManager) {
  EXPECT_EQ(call("get_download_dir", Json::object()).value(), Json(nullptr));
  EXPECT_EQ(call("set_download_dir", {{"path", downloads_folder().string()}}).value(), Json(nullptr));
  EXPECT_EQ(call("get_download_dir", Json::object()).value(), downloads_folder().string());
  EXPECT_EQ(call("get_workshop_image_download", Json::object()).value(), true);
  EXPECT_EQ(call("set_workshop_image_download", {{"enable", false}}).value(), Json(nullptr));
  EXPECT_EQ(call("get_workshop_image_download", Json::object()).value(), false);
  EXPECT_EQ(call("set_workshop_image_download", {{"enable", true}}).value(), Json(nullptr));

  // previewUrl absent is the same as null.
  auto ids = call("download_workshop_item", {{"url", url("/file/100/i.vpk")}, {"title", "T"}, {"id", "3"}});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 1u);
  // The /hang address keeps this download running. So resume returns an error text and the first
  // pause succeeds, while the second pause returns a different error text.
  auto started = call("start_download", {{"url", url("/hang")}, {"path", (downloads_folder() / "h.bin").string()}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(call("resume_download", {{"id", *started}}).error(), "下载已经在运行中");
  EXPECT_EQ(call("pause_download", {{"id", *started}}).value(), Json(nullptr));
  EXPECT_EQ(call("pause_download", {{"id", *started}}).error(), "下载未激活");
  EXPECT_FALSE(call("pause_download", {{"id", "5"}}));  // rejected before the body runs

  // History holds two records, the workshop item and the started download. Each record has exactly
  // these eight members, in this order.
  auto history = call("get_history", Json::object());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u);
  for (const Json& record : *history) {
    std::vector<std::string> members;
    for (const auto& [key, value] : record.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"id", "url", "filename", "path", "total_size", "downloaded_size",
                                                 "status", "created_at"}));
  }
  // Deleting with deleteFile removes the started download's record and leaves one.
  EXPECT_EQ(call("delete_download", {{"id", *started}, {"deleteFile", true}}).value(), Json(nullptr));
  EXPECT_EQ(call("get_history", Json::object())->size(), 1u);
}

}  // namespace
}  // namespace korvalinde
