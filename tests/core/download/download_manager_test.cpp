/*
 * Drives DownloadManager through the ManagerTest fixture, whose test server, recording shell and
 * row helpers let each test check store rows, emitted events, files on disk and the requests the
 * server saw. Tests cover start, pause, resume, delete, history marking, hand-offs of browser
 * downloads, claims and a failing store. Slow routes keep a transfer running long enough to act on
 * it mid-way. A child process covers a transfer killed with its process, and the before_watcher
 * hook holds a finished transfer's watcher to race it against a later resume. BrowserSaves is also
 * tested on its own for the order of begun, recorded and ended.
 */
#include "download/download_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "child_process.h"
#include "download/download_events.h"
#include "download/file_naming.h"
#include "manager_fixture.h"
#include "open_files.h"

namespace korvalinde {
namespace {

using testing::ManagerTest;
using testing::read_file;
using testing::served_bytes;
using testing::wait_until;
using namespace std::chrono_literals;

// A child process running one download; killed outright when asked.
class TransferChild {
 public:
  // ChildProcess::start may give null; both methods check for that, so a child that never started
  // shows up as an id of -1.
  TransferChild(const std::filesystem::path& root, const std::string& address, const std::filesystem::path& target)
      : child_(testing::ChildProcess::start({TRANSFER_CHILD, root.string(), address, target.string()})) {}

  // The id the child reports once its transfer is writing, or -1.
  std::int64_t wait_running() {
    if (child_ == nullptr) return -1;
    // Reads one line within 30 s. "RUNNING 7" gives 7; any other line gives -1.
    const std::string line = child_->read_line(30s);
    long long id = -1;
    return std::sscanf(line.c_str(), "RUNNING %lld", &id) == 1 ? id : -1;
  }
  void kill_now() {
    if (child_ != nullptr) child_->kill();
  }

 private:
  std::unique_ptr<testing::ChildProcess> child_;
};

constexpr std::uint64_t kSlowSize = 4 << 20;  // 64 pieces of 64 KiB
// The route embeds kSlowSize, so the served size and the size checks in the tests agree.
const std::string kSlowRoute = "/file/" + std::to_string(kSlowSize) + "/slow.bin?slow=40";

class DownloadManagerTest : public ManagerTest {
 protected:
  // Starts a slow transfer and waits until it has bytes on disk.
  std::int64_t start_running(const std::filesystem::path& target, const std::string& route = kSlowRoute) {
    auto id = manager_->start(url(route), target, false);
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(wait_for_event(*id, event::kDownloadStarted));
    // Waiting for at least 64 KiB on disk means a pause or delete right after finds a partial,
    // non-empty file.
    EXPECT_TRUE(wait_for_file(target, 64 * 1024));
    return *id;
  }
  std::int64_t run_to_end(const std::string& route, const std::filesystem::path& target) {
    auto id = manager_->start(url(route), target, false);
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(wait_for_event(*id, event::kDownloadFinished));
    // The finished event can come before the entry leaves the running set, so this also waits for
    // is_running to turn false before a test pauses or deletes.
    EXPECT_TRUE(wait_until([&] { return !manager_->is_running(*id); }));
    return *id;
  }
};

TEST_F(DownloadManagerTest, StartUpStopsWhenTheStoreCannotBeOpened) {
  testing::FakeShell shell;
  testing::FakePlatform broken(dir_ / "elsewhere");
  // folder_error makes the platform fail to give its data folder, and create must return that
  // error inside its own message.
  broken.folder_error = "no roaming folder";
  auto made = DownloadManager::create(shell, broken);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "获取应用数据目录失败: no roaming folder");
}

TEST_F(DownloadManagerTest, StartInsertsAWaitingRowNamedAfterTheTarget) {
  auto target = downloads_folder() / "hang.bin";
  auto waiting = manager_->start(url("/hang"), target, false);
  // With true and a folder as target, the row keeps the folder as its path and a placeholder
  // filename until a name is known.
  auto pending = manager_->start(url("/hang"), downloads_folder(), true);
  ASSERT_TRUE(waiting && pending);
  EXPECT_EQ(row(*waiting).status, "等待中");
  EXPECT_EQ(row(*waiting).filename, "hang.bin");
  EXPECT_EQ(row(*waiting).path, target.string());
  EXPECT_EQ(row(*pending).filename, "正在获取...");
  EXPECT_EQ(row(*pending).path, downloads_folder().string());
  // Only the content view's handler refuses a second transfer of one address.
  EXPECT_TRUE(manager_->is_running(*waiting));
  EXPECT_TRUE(manager_->is_running(*pending));
}

TEST_F(DownloadManagerTest, PausingAnIdThatIsNotRunningChangesNothing) {
  auto finished = run_to_end("/file/1000/done.bin", downloads_folder() / "done.bin");
  shell_.clear();
  // A finished id and an id that was never stored get the same refusal.
  for (std::int64_t id : {finished, std::int64_t{424242}}) {
    auto paused = manager_->pause(id);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), "下载未激活");
  }
  EXPECT_EQ(row(finished).status, "已完成");
  // A refused pause emits nothing.
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(DownloadManagerTest, PauseKeepsThePartialFileAndResumeFinishesItWithARange) {
  auto target = downloads_folder() / "slow.bin";
  auto id = start_running(target);
  ASSERT_TRUE(manager_->pause(id));

  EXPECT_EQ(row(id).status, "已暂停");
  EXPECT_FALSE(manager_->is_running(id));
  auto paused = shell_.events_named(event::kDownloadPaused);
  ASSERT_EQ(paused.size(), 1u);
  // The paused event is sent to every target ("*") with the bare id as payload.
  EXPECT_EQ(paused[0].target, "*");
  EXPECT_EQ(paused[0].payload, Json(id));
  auto partial = std::filesystem::file_size(target);
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, kSlowSize);
  // Cancelled: nothing more is written, reported or stored.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(std::filesystem::file_size(target), partial);
  EXPECT_EQ(row(id).status, "已暂停");
  // Counted now and only checked to be non-zero at the end, after the resume has run.
  auto events_after_pause = events_of(id).size();
  EXPECT_EQ(events_of(id).back().event, event::kDownloadPaused);

  // Clears the server's log, so exactly the resume's own request is counted below.
  server_->take_requests();
  shell_.clear();
  ASSERT_TRUE(manager_->resume(id));
  ASSERT_TRUE(wait_for_event(id, event::kDownloadFinished));
  Json requests = server_->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The range starts at the partial size: 131072 bytes on disk give "bytes=131072-".
  EXPECT_EQ(requests[0]["headers"]["range"], "bytes=" + std::to_string(partial) + "-");
  auto started = shell_.events_named(event::kDownloadStarted);
  ASSERT_EQ(started.size(), 1u);
  // The started event reports the bytes already on disk as downloaded.
  EXPECT_EQ(started[0].payload["downloaded"], partial);
  // Whole-file equality shows the resumed bytes were appended at the right offset.
  EXPECT_TRUE(read_file(target) == served_bytes(0, kSlowSize));
  EXPECT_EQ(row(id).status, "已完成");
  EXPECT_GT(events_after_pause, 0u);
}

TEST_F(DownloadManagerTest, ResumeRefusesARunningIdAndAnUnknownOne) {
  auto id = start_running(downloads_folder() / "slow.bin");
  auto again = manager_->resume(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "下载已经在运行中");
  auto unknown = manager_->resume(987654);
  ASSERT_FALSE(unknown);
  // An unknown id fails inside the store query, not with the running-check error.
  EXPECT_EQ(unknown.error(), "Query returned no rows");
  EXPECT_TRUE(manager_->is_running(id));
}

TEST_F(DownloadManagerTest, DeletingARunningDownloadCancelsItAndRemovesFileAndRow) {
  auto target = downloads_folder() / "slow.bin";
  auto id = start_running(target);
  ::testing::internal::CaptureStderr();
  auto deleted = manager_->delete_download(id, true);
  std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(deleted) << deleted.error();
  // Cancelling a running transfer by deleting it is reported as one pause.
  EXPECT_EQ(count_events(id, event::kDownloadPaused), 1);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(has_row(id));
  EXPECT_FALSE(manager_->is_running(id));
  EXPECT_EQ(errors, "");
  std::this_thread::sleep_for(200ms);  // a cancelled transfer must not bring the file back
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DownloadManagerTest, DeletingKeepsTheFileUnlessAsked) {
  auto target = downloads_folder() / "kept.bin";
  auto id = run_to_end("/file/1000/kept.bin", target);
  ASSERT_TRUE(manager_->delete_download(id, false));
  EXPECT_FALSE(has_row(id));
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(DownloadManagerTest, DeletingWhenTheFileIsAlreadyGoneIsQuiet) {
  auto target = downloads_folder() / "gone.bin";
  auto id = run_to_end("/file/1000/gone.bin", target);
  std::filesystem::remove(target);
  ::testing::internal::CaptureStderr();
  auto deleted = manager_->delete_download(id, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(has_row(id));
}

TEST_F(DownloadManagerTest, AFileThatCannotBeDeletedIsReportedOnStandardErrorAndTheRowStillGoes) {
  // The path of a row still waiting for its name is the folder: never deleted.
  auto folder = downloads_folder() / "folder";
  std::filesystem::create_directories(folder / "inside");
  // A paused row whose path is the folder itself, made directly in the store.
  auto id = insert_row(url("/hang"), folder.string(), "已暂停");
  ::testing::internal::CaptureStderr();
  auto deleted = manager_->delete_download(id, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "无法删除文件 " + folder.string() + ": " + os_error_text(testing::folder_as_file_error()) + "\n");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(has_row(id));
  // The folder and its contents stay.
  EXPECT_TRUE(std::filesystem::exists(folder / "inside"));
}

TEST_F(DownloadManagerTest, HistoryMarksMissingFilesOfFinishedPausedAndRunningRows) {
  auto present = downloads_folder() / "present.bin";
  std::ofstream(present) << "x";
  auto missing = (downloads_folder() / "missing.bin").string();
  struct Case {
    const char* status;
    std::string path;
    const char* listed;
  };
  // Rows with a missing file in finished, paused or running status become the removed status;
  // waiting and failed rows keep theirs, and a finished row with its file present is unchanged.
  const Case cases[] = {
      {"已完成", missing, "文件已删除"}, {"已暂停", missing, "文件已删除"}, {"下载中", missing, "文件已删除"},
      {"等待中", missing, "等待中"},     {"失败", missing, "失败"},         {"已完成", present.string(), "已完成"},
  };
  std::map<std::int64_t, const Case*> by_id;
  // Ids map back to their case, so the order history returns rows in does not matter.
  for (const Case& c : cases) by_id[insert_row(url("/x"), c.path, c.status)] = &c;

  auto history = manager_->history();
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), std::size(cases));
  for (const DownloadRecord& record : *history) {
    const Case& c = *by_id.at(*record.id);
    EXPECT_EQ(record.status, c.listed) << c.status << " " << c.path;
    // History also writes the new status into the stored row.
    EXPECT_EQ(row(*record.id).status, c.listed) << c.status << " " << c.path;
  }
}

TEST_F(DownloadManagerTest, HistoryAfterTheUserRemovedACompletedFile) {
  auto target = downloads_folder() / "removed.bin";
  auto id = run_to_end("/file/2000/removed.bin", target);
  std::filesystem::remove(target);
  auto history = manager_->history();
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().to_json()["status"], "文件已删除");
  // Marking the file removed keeps the downloaded size of 2000.
  EXPECT_EQ(history->front().to_json()["downloaded_size"], 2000);
  EXPECT_EQ(row(id).status, "文件已删除");
}

TEST_F(DownloadManagerTest, DownloadDirIsStoredAsGiven) {
  // value() unwraps the result; nothing is stored before the first set.
  EXPECT_EQ(manager_->download_dir().value(), std::nullopt);
  ASSERT_TRUE(manager_->set_download_dir("D:\\not\\checked"));
  EXPECT_EQ(manager_->download_dir().value(), "D:\\not\\checked");
}

TEST_F(DownloadManagerTest, PageMadeFilesAreSavedByTheBrowserAndRecordedAtOnce) {
  const std::string proposed = (downloads_folder() / "made.txt").string();
  // Blob and data addresses, including an upper-case scheme, all return true here; the http
  // address in the take-over test returns false.
  for (std::string address : {"blob:https://tools.example/8c1e", "data:text/plain,hi", "BLOB:x"}) {
    shell_.clear();
    EXPECT_TRUE(manager_->on_browser_download(address, proposed)) << address;
    ASSERT_TRUE(wait_until([&] { return shell_.events_named(event::kDownloadFinished).size() == 1; })) << address;

    auto events = shell_.events();
    // Five events in order: a loading-stop message to each of the three UI labels, then started
    // and finished.
    ASSERT_EQ(events.size(), 5u);
    const char* labels[] = {"ui_overlay", "ui_top", "ui_bottom"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].target, labels[i]);
      EXPECT_EQ(events[i].event, "content-message");
      EXPECT_EQ(events[i].payload.dump(), R"({"type":"loading-stop"})");
    }
    std::int64_t id = events[3].payload["id"];
    EXPECT_EQ(events[3].event, "download-started");
    EXPECT_EQ(events[3].payload.dump(),
              DownloadProgress({id, 0, 0, "下载中", "made.txt", proposed, address, 0}).to_json().dump());
    EXPECT_EQ(events[4].event, "download-finished");
    EXPECT_EQ(events[4].payload.dump(),
              DownloadProgress({id, 0, 0, "已完成", "made.txt", proposed, address, 0}).to_json().dump());
    auto record = row(id);
    EXPECT_EQ(record.status, "已完成");
    EXPECT_EQ(record.url, address);
    EXPECT_EQ(record.path, proposed);
    EXPECT_EQ(record.total_size, 0u);
    EXPECT_FALSE(manager_->is_running(id));
  }
}

// The row of a page-made file says "已完成" as soon as the browser begins; a
// history read before the browser has written the file must not mark it
// removed for good.
TEST_F(DownloadManagerTest, AFileTheBrowserIsStillWritingIsNotTakenForRemoved) {
  const auto file = downloads_folder() / "late.txt";
  const std::string proposed = file.string();
  ASSERT_TRUE(manager_->on_browser_download("blob:https://tools.example/77aa", proposed));
  ASSERT_TRUE(wait_until([&] { return shell_.events_named(event::kDownloadFinished).size() == 1; }));
  // The id is read from the finished event's payload.
  const std::int64_t id = shell_.events_named(event::kDownloadFinished).front().payload["id"];
  auto status_read = [&] {
    auto history = manager_->history();
    EXPECT_TRUE(history) << history.error();
    // A missing or extra row yields a text that fails every comparison below.
    return history && history->size() == 1 ? history->front().status : std::string("(no row)");
  };

  EXPECT_EQ(status_read(), "已完成") << "while the browser writes";
  std::ofstream(file) << "made by the page\n";
  // {} is a successful Expected<void>.
  manager_->on_browser_saved_download_ended(proposed, {});
  EXPECT_EQ(status_read(), "已完成") << "once written";
  std::filesystem::remove(file);
  // Once the browser has ended its save, a missing file is marked removed, both in the listing and
  // in the row.
  EXPECT_EQ(status_read(), "文件已删除") << "removed after the browser ended";
  EXPECT_EQ(row(id).status, "文件已删除");
}

// The browser reports the end of its own save on the UI thread while the row
// is written on a handler task, in either order. A failure lands on the row
// it belongs to whichever comes first, and on no later save to the same name.
TEST(BrowserSavesTest, AFailureReachesItsOwnRowInEitherOrder) {
  // A default-made Expected<void> is the success case.
  const Expected<void> completed;
  const Expected<void> interrupted = fail("Insufficient free space");
  BrowserSaves saves;
  saves.begun("a");
  EXPECT_EQ(saves.recorded("a", 1), std::nullopt);
  // Row recorded first: the later failed end returns that row's id, 1.
  EXPECT_EQ(saves.ended("a", interrupted), 1) << "row first";

  saves.begun("b");
  EXPECT_EQ(saves.ended("b", interrupted), std::nullopt);
  // End first: ended returns nothing and the failure text is handed back when the row is recorded.
  EXPECT_EQ(saves.recorded("b", 2), "Insufficient free space") << "end first";

  saves.begun("c");
  EXPECT_EQ(saves.ended("c", completed), std::nullopt);
  // A completed end leaves nothing behind for the row.
  EXPECT_EQ(saves.recorded("c", 3), std::nullopt) << "completed before its row";
  saves.begun("c");
  EXPECT_EQ(saves.recorded("c", 4), std::nullopt);
  // The failure goes to row 4 of the second save to "c", not row 3 of the first.
  EXPECT_EQ(saves.ended("c", interrupted), 4) << "a later save to the same name";

  saves.begun("d");
  EXPECT_EQ(saves.ended("d", interrupted), std::nullopt);
  // Even without a row id the failure is handed back and used up, so the next save to "d" starts
  // clean.
  EXPECT_EQ(saves.recorded("d", std::nullopt), "Insufficient free space") << "its row could not be written";
  saves.begun("d");
  EXPECT_EQ(saves.recorded("d", 5), std::nullopt) << "no failure left over from the save before";
  EXPECT_EQ(saves.ended("d", completed), std::nullopt);
  // Every begun save has ended, so nothing is still listed as being written.
  EXPECT_TRUE(saves.being_written().empty());
}

// A page-made file the browser could not write whole is not left "已完成",
// nor taken for one the user removed: it ends "失败" with the browser's reason.
TEST_F(DownloadManagerTest, ABrowserSaveThatFailsEndsFailedWithTheBrowsersReason) {
  const std::string reason = "Insufficient free space";
  for (const bool end_before_row : {false, true}) {
    shell_.clear();
    const std::string address = end_before_row ? "blob:https://tools.example/e1" : "blob:https://tools.example/e2";
    const std::string proposed = (downloads_folder() / (end_before_row ? "early.zip" : "late.zip")).string();
    // In this order the row is recorded through record_browser_saved_download after the failed
    // end, with no on_browser_download call.
    if (end_before_row) {
      manager_->on_browser_saved_download_ended(proposed, fail(reason));
      manager_->record_browser_saved_download(address, proposed);
    } else {
      ASSERT_TRUE(manager_->on_browser_download(address, proposed));
      ASSERT_TRUE(wait_until([&] { return shell_.events_named(event::kDownloadFinished).size() == 1; }));
      manager_->on_browser_saved_download_ended(proposed, fail(reason));
    }
    ASSERT_TRUE(wait_until([&] { return shell_.events_named(event::kDownloadError).size() == 1; })) << end_before_row;
    // The id comes from the started event, which both orders emit.
    const std::int64_t id = shell_.events_named(event::kDownloadStarted).front().payload["id"];
    EXPECT_EQ(shell_.events_named(event::kDownloadError).front().payload, download_error_payload(id, reason));
    const auto events = shell_.events();
    // Error is the last event, after any finished event the row's first record emitted.
    EXPECT_EQ(events.back().event, event::kDownloadError) << "the page's item ends failed";
    auto history = manager_->history();
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(history->front().status, "失败") << end_before_row;
    EXPECT_EQ(row(id).status, "失败") << end_before_row;
  }
}

TEST_F(DownloadManagerTest, OtherBrowserDownloadsAreTakenOverIntoTheChosenFolder) {
  auto chosen = dir_ / "chosen";
  std::filesystem::create_directories(chosen);
  const std::string address = url("/file/5000/from-site.bin");
  const std::string proposed = (dir_ / "browser" / "suggested.bin").string();

  // Without a stored folder the browser's proposed path is the target.
  std::filesystem::create_directories(dir_ / "browser");
  // With no folder stored the manager takes the download over into the proposed path and returns
  // false.
  EXPECT_FALSE(manager_->on_browser_download(address, proposed));
  ASSERT_TRUE(wait_until([&] { return shell_.events_named(event::kDownloadFinished).size() == 1; }));
  EXPECT_EQ(read_file(proposed), served_bytes(0, 5000));
  // The three content messages are the loading-stop sent to each UI label.
  EXPECT_EQ(shell_.events_named("content-message").size(), 3u);

  ASSERT_TRUE(manager_->set_download_dir(chosen.string()));
  shell_.clear();
  EXPECT_FALSE(manager_->on_browser_download(address, proposed));
  ASSERT_TRUE(wait_until([&] { return shell_.events_named(event::kDownloadFinished).size() == 1; }));
  // With a folder stored, the proposed file name is kept but placed in that folder.
  EXPECT_EQ(read_file(chosen / "suggested.bin"), served_bytes(0, 5000));
  auto started = shell_.events_named(event::kDownloadStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["path"], (chosen / "suggested.bin").string());
  EXPECT_EQ(started[0].payload["url"], address);
}

TEST_F(DownloadManagerTest, ASecondClickWhileTheFirstTransferRunsStartsNothing) {
  const std::string proposed = (downloads_folder() / "twice.bin").string();
  // The slow route keeps the first transfer running when the second call comes.
  manager_->take_over_browser_download(url(kSlowRoute), proposed);
  ASSERT_EQ(row_count(), 1u);
  ASSERT_TRUE(wait_until([&] { return shell_.events_named(event::kDownloadStarted).size() == 1; }));
  manager_->take_over_browser_download(url(kSlowRoute), proposed);
  // The second call adds no row while the first transfer of the address runs.
  EXPECT_EQ(row_count(), 1u);
}

TEST_F(DownloadManagerTest, AClaimedAddressIsDroppedOnceWithinItsWindow) {
  const std::string address = url("/file/100/claimed.bin");
  const std::string proposed = (downloads_folder() / "claimed.bin").string();
  manager_->claim_url(address);
  // The claimed address adds no row, yet the loading-stop messages are still sent.
  manager_->take_over_browser_download(address, proposed);
  EXPECT_EQ(row_count(), 0u);
  EXPECT_EQ(shell_.events_named("content-message").size(), 3u);
  // The claim is used up: the next browser download of it is taken over.
  manager_->take_over_browser_download(address, proposed);
  EXPECT_EQ(row_count(), 1u);
}

TEST_F(DownloadManagerTest, AClaimRunsOutAfterItsWindow) {
  DownloadManagerOptions options;
  // Claims at 0 ms and 150 ms, take-over at about 350 ms: past the first claim's 300 ms, within
  // the second's. One row means the first timer already removed the single entry.
  options.claim_window = 300ms;
  make_manager(std::move(options));
  const std::string address = url("/file/100/late.bin");
  manager_->claim_url(address);
  std::this_thread::sleep_for(150ms);
  manager_->claim_url(address);  // one entry; the first timer still removes it
  std::this_thread::sleep_for(200ms);
  manager_->take_over_browser_download(address, (downloads_folder() / "late.bin").string());
  EXPECT_EQ(row_count(), 1u);
}

TEST_F(DownloadManagerTest, ATakeOverThatCannotStartSaysSoOnStandardError) {
  // A folder where the database file was: every store operation fails.
  manager_.reset();
  std::filesystem::remove(database_file());
  std::filesystem::create_directories(database_file() / "blocked");
  testing::FakePlatform platform(dir_.path());
  // The manager is built directly on a store at the blocked path instead of through create.
  DownloadManager manager(shell_, platform, DownloadStore(database_file()));
  ::testing::internal::CaptureStderr();
  manager.take_over_browser_download(url("/file/10/x.bin"), (downloads_folder() / "x.bin").string());
  // The store's error is printed, and the three loading-stop messages still go out.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to start download: unable to open database file\n");
  EXPECT_EQ(shell_.events_named("content-message").size(), 3u);
}

TEST_F(DownloadManagerTest, ATransferKilledWithTheProcessIsPausedAtTheNextStartAndResumes) {
  // Skips where no child process can run, with the reason given.
  if (auto why = testing::ChildProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
  manager_.reset();  // the child owns the database until it dies
  auto target = downloads_folder() / "killed.bin";
  TransferChild child(dir_.path(), url(kSlowRoute), target);
  const std::int64_t id = child.wait_running();
  ASSERT_GT(id, 0);
  // Killed mid-transfer, so the file is partial and the row keeps its running status.
  child.kill_now();
  auto partial = std::filesystem::file_size(target);
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, kSlowSize);
  // The store is read directly because no manager is open now.
  EXPECT_EQ(DownloadStore(database_file()).get_record(id)->status, "下载中");

  make_manager();
  // A new manager turns the leftover running row into a paused one.
  EXPECT_EQ(row(id).status, "已暂停");
  server_->take_requests();
  ASSERT_TRUE(manager_->resume(id));
  ASSERT_TRUE(wait_for_event(id, event::kDownloadFinished));
  Json requests = server_->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The resume asks for the rest, starting at the partial size the killed child left.
  EXPECT_EQ(requests[0]["headers"]["range"], "bytes=" + std::to_string(partial) + "-");
  EXPECT_TRUE(read_file(target) == served_bytes(0, kSlowSize));
  EXPECT_EQ(row(id).status, "已完成");
}

TEST_F(DownloadManagerTest, ALateWatcherLeavesTheEntryOfALaterResume) {
  // Holds the watcher of the first transfer of `held` until released.
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t held = -1;
  bool watcher_waiting = false;
  bool release = false;
  DownloadManagerOptions options;
  // Blocks only the watcher of `held`, and only until release, so the resumed transfer's watcher
  // under the same id runs freely.
  options.before_watcher = [&](std::int64_t id) {
    std::unique_lock lock(mutex);
    if (id != held || release) return;
    watcher_waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  make_manager(std::move(options));

  auto target = downloads_folder() / "raced.bin";
  {
    // The lock is held across start, so a watcher that runs at once waits here until `held` is
    // set, instead of seeing -1 and not blocking.
    std::lock_guard lock(mutex);
    // Three pieces 300 ms apart: the resumed transfer is still running when
    // the held watcher goes on.
    held = *manager_->start(url("/file/196608/raced.bin?slow=300"), target, false);
  }
  {
    std::unique_lock lock(mutex);
    // Gives up after 30 s if the first watcher never reaches the hook.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return watcher_waiting; }));
  }
  auto release_watcher = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  };
  // The first transfer has ended; its watcher has not run yet. A pause now
  // comes too late: the download stays complete and nobody hears of a pause.
  auto late = manager_->pause(held);
  EXPECT_FALSE(late);
  if (!late) {
    EXPECT_EQ(late.error(), "下载未激活");
  }
  EXPECT_EQ(row(held).status, "已完成");
  EXPECT_EQ(count_events(held, event::kDownloadPaused), 0);
  std::filesystem::remove(target);
  auto resumed = manager_->resume(held);  // a new transfer under the same id
  // Released only after the resume, so the old watcher runs while the new transfer is registered
  // under the same id.
  release_watcher();
  ASSERT_TRUE(resumed) << resumed.error();
  std::this_thread::sleep_for(100ms);
  // Pieces come 300 ms apart, so after 100 ms the new transfer still runs; its entry was not
  // removed by the old watcher.
  EXPECT_TRUE(manager_->is_running(held));
  // The new transfer's own watcher removes its entry when it ends.
  ASSERT_TRUE(wait_until([&] { return count_events(held, event::kDownloadFinished) == 2; }));
  EXPECT_TRUE(wait_until([&] { return !manager_->is_running(held); }));
}

}  // namespace
}  // namespace korvalinde
