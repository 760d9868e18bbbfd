// A download never splices or destroys a file: fresh starts write from byte 0
// into a name of their own (or replace the same Workshop item's file once the
// new one is complete), resumes continue only the file they began, and pause
// stays prompt while a write is stuck on a stalled disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "download/download_events.h"
#include "download/file_naming.h"
#include "download/workshop.h"
#include "manager_fixture.h"
#include "platform/file.h"

namespace korvalinde {
namespace {

using testing::ManagerTest;
using testing::read_file;
using testing::served_bytes;
using testing::wait_until;
using namespace std::chrono_literals;

constexpr std::uint64_t kSlowSize = 4 << 20;  // 64 pieces of 64 KiB, 40 ms apart
const std::string kOld(1200, 'o');            // a file of the user's, or an earlier download

class SafeFilesTest : public ManagerTest {
 protected:
  void wait_finished(std::int64_t id) {
    ASSERT_TRUE(wait_for_event(id, event::kDownloadFinished)) << id;
    ASSERT_TRUE(wait_until([&] { return !manager_->is_running(id); }));
  }
  // No request since the last look asked for a range.
  void expect_no_range_requested() {
    for (const Json& request : server_->take_requests()) {
      EXPECT_FALSE(request["headers"].contains("range")) << request.dump();
    }
  }
  std::int64_t newest_id() {
    std::int64_t newest = 0;
    auto records = manager_->history();
    for (const auto& record : *records) newest = std::max(newest, *record.id);
    return newest;
  }
  std::int64_t insert(const std::string& address, const std::filesystem::path& path, const std::string& filename,
                      std::uint64_t total, const char* word) {
    DownloadRecord record{std::nullopt, address, filename, path.string(), total, 0, word, ""};
    return *manager_->store().with_lock([&](const DownloadStore& rows) { return rows.insert_record(record); });
  }
  std::filesystem::path fresh_folder(const std::string& name) {
    auto folder = dir_ / name;
    std::filesystem::create_directories(folder);
    return folder;
  }
};

// Items 1 and 2: an old file at the target is neither continued nor destroyed.
TEST_F(SafeFilesTest, AFreshStartNeverContinuesOrDestroysAFileAtItsTarget) {
  struct Case {
    const char* how;
    std::function<std::vector<std::int64_t>(const std::filesystem::path& folder)> start;
    std::vector<std::string> old_names;  // files already in the folder
    std::vector<std::string> new_names;  // where the new files land, in the order of the ids
    bool replaces;                       // the old files give way (the same Workshop item)
  };
  const std::string file = "/file/2000/";
  const Case cases[] = {
      {"start_download",
       [&](const std::filesystem::path& folder) {
         return std::vector{*manager_->start(url(file + "a.bin"), folder / "a.bin", false)};
       },
       {"a.bin"},
       {"a (1).bin"},
       false},
      {"a takeover into the chosen folder",
       [&](const std::filesystem::path& folder) {
         EXPECT_TRUE(manager_->set_download_dir(folder.string()));
         manager_->take_over_browser_download(url(file + "b.bin"), (dir_ / "browser" / "b.bin").string());
         return std::vector{newest_id()};
       },
       {"b.bin"},
       {"b (1).bin"},
       false},
      {"a server-chosen name (images off)",
       [&](const std::filesystem::path& folder) {
         EXPECT_TRUE(manager_->set_download_dir(folder.string()));
         EXPECT_TRUE(set_workshop_images_enabled(*manager_, false));
         return *download_workshop_item(*manager_, {url(file + "named.vpk"), "T", std::nullopt, "1"});
       },
       {"named.vpk"},
       {"named (1).vpk"},
       false},
      // "x.vpk.part" is where a replacement of "x.vpk" writes.
      {"a server-chosen name that is a partial file's",
       [&](const std::filesystem::path& folder) {
         EXPECT_TRUE(manager_->set_download_dir(folder.string()));
         EXPECT_TRUE(set_workshop_images_enabled(*manager_, false));
         return *download_workshop_item(*manager_, {url(file + "x.vpk.part"), "T", std::nullopt, "1"});
       },
       {},
       {"x.vpk_part"},
       false},
      {"a requested name that is a partial file's",
       [&](const std::filesystem::path& folder) {
         return std::vector{*manager_->start(url(file + "c.bin"), folder / "c.vpk.PART", false)};
       },
       {"c.vpk"},
       {"c.vpk_PART"},
       false},
      {"the same Workshop item and its preview again",
       [&](const std::filesystem::path& folder) {
         EXPECT_TRUE(manager_->set_download_dir(folder.string()));
         EXPECT_TRUE(set_workshop_images_enabled(*manager_, true));
         return *download_workshop_item(*manager_, {url(file + "i.vpk"), "T", url(file + "p.jpg"), "1"});
       },
       {"T_1.vpk", "T_1.jpg"},
       {"T_1.vpk", "T_1.jpg"},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto folder = fresh_folder("case" + std::to_string(n++));
    for (const auto& name : c.old_names) ASSERT_TRUE(write_whole_file(folder / name, kOld));
    server_->take_requests();
    auto ids = c.start(folder);
    ASSERT_EQ(ids.size(), c.new_names.size()) << c.how;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      wait_finished(ids[i]);
      auto target = folder / c.new_names[i];
      EXPECT_TRUE(read_file(target) == served_bytes(0, 2000)) << c.how << ": " << target;
      auto record = row(ids[i]);
      EXPECT_EQ(record.status, "已完成") << c.how;
      EXPECT_EQ(record.total_size, 2000u) << c.how;
      EXPECT_EQ(record.path, target.string()) << c.how;
      EXPECT_EQ(record.filename, c.new_names[i]) << c.how;
      EXPECT_FALSE(std::filesystem::exists(partial_file_path(target))) << c.how;
    }
    if (!c.replaces) {
      for (const auto& name : c.old_names) EXPECT_EQ(read_file(folder / name), kOld) << c.how;
    }
    expect_no_range_requested();
  }
}

// Item 2: the old file stays whole until the new one is complete, also
// across a pause and a restart of the program.
TEST_F(SafeFilesTest, AReplacementKeepsTheOldFileWholeUntilTheNewOneIsComplete) {
  auto target = downloads_folder() / "Tank Skin_9.vpk";
  auto partial = partial_file_path(target);
  ASSERT_TRUE(write_whole_file(target, kOld));
  const std::string address = url("/file/" + std::to_string(kSlowSize) + "/item.vpk?slow=40");
  auto ids = download_workshop_item(*manager_, {address, "Tank Skin", std::nullopt, "9"});
  ASSERT_TRUE(ids) << ids.error();
  const std::int64_t id = (*ids)[0];
  ASSERT_TRUE(wait_for_file(partial, 64 * 1024));
  EXPECT_EQ(read_file(target), kOld);
  ASSERT_TRUE(manager_->pause(id));
  EXPECT_EQ(read_file(target), kOld);
  EXPECT_EQ(row(id).path, target.string());

  make_manager();                   // the program starts again
  std::filesystem::remove(target);  // the user removes the old file meanwhile: the partial one still counts
  EXPECT_EQ(manager_->history()->front().status, "已暂停");
  auto kept = std::filesystem::file_size(partial);
  server_->take_requests();
  ASSERT_TRUE(manager_->resume(id));
  wait_finished(id);
  Json requests = server_->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(read_file(target) == served_bytes(0, kSlowSize));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(row(id).status, "已完成");
}

// Item 3: If-Range with the validator seen when the download began, kept
// across a restart; a changed file starts again from zero.
TEST_F(SafeFilesTest, AResumeContinuesOnlyTheFileItBegan) {
  struct Case {
    std::string key;
    std::string query;
    bool changed;
    std::string validator;  // what If-Range carries
  };
  const Case cases[] = {
      {"etag", "", true, "\"etag-v0\""},
      {"dated", "&noetag=1", true, "Thu, 01 Jan 2026 00:00:00 GMT"},
      {"same", "", false, "\"same-v0\""},
  };
  for (const Case& c : cases) {
    auto target = downloads_folder() / (c.key + ".bin");
    const std::string address = url("/changing/" + c.key + "/" + std::to_string(kSlowSize) + "?slow=40" + c.query);
    auto id = *manager_->start(address, target, false);
    ASSERT_TRUE(wait_for_file(target, 64 * 1024)) << c.key;
    ASSERT_TRUE(manager_->pause(id)) << c.key;
    auto kept = std::filesystem::file_size(target);

    make_manager();  // the validator survives a restart
    if (c.changed) server_->visit("/bump/" + c.key);
    server_->take_requests();
    ASSERT_TRUE(manager_->resume(id)) << c.key;
    wait_finished(id);
    Json requests = server_->take_requests();
    ASSERT_EQ(requests.size(), 1u) << c.key;
    EXPECT_EQ(requests[0]["headers"]["range"], "bytes=" + std::to_string(kept) + "-") << c.key;
    EXPECT_EQ(requests[0]["headers"]["if-range"], c.validator) << c.key;
    // Version 1 of the file is the pattern from byte 1000 on: never the old head with the new tail.
    EXPECT_TRUE(read_file(target) == served_bytes(c.changed ? 1000 : 0, kSlowSize)) << c.key;
    EXPECT_EQ(row(id).status, "已完成") << c.key;
    EXPECT_EQ(row(id).total_size, kSlowSize) << c.key;
    auto started = shell_.events_named(event::kDownloadStarted).back().payload;
    EXPECT_EQ(started["downloaded"], c.changed ? 0 : kept) << c.key;
  }
}

// Item 3: a 206 that ends short of the whole file, or belongs to a file of
// another size, fails instead of completing.
TEST_F(SafeFilesTest, ARangeThatEndsShortOrNamesAnotherSizeFails) {
  struct Case {
    std::string content_range;
    const char* status;
    std::string message;  // the "download-error" text, when it fails
  };
  const Case cases[] = {
      {"1000-1009/2000", "失败", "The server sent bytes 1000-1009 of 2000, not the rest of the file"},
      {"1000-2999/3000", "失败", "The server's file is 3000 bytes, not the 2000 the download began with"},
      {"900-1999/2000", "失败", "The server sent a range that does not start at byte 1000"},
      {"1000-1999/2000", "已完成", ""},
  };
  for (const Case& c : cases) {
    auto target = downloads_folder() / "ranged.bin";
    ASSERT_TRUE(write_whole_file(target, served_bytes(0, 1000)));
    auto id = insert(url("/file/2000/ranged.bin?cr=" + c.content_range), target, "ranged.bin", 2000, "已暂停");
    ASSERT_TRUE(manager_->resume(id));
    ASSERT_TRUE(wait_until([&] { return !manager_->is_running(id); })) << c.content_range;
    EXPECT_EQ(row(id).status, c.status) << c.content_range;
    if (c.message.empty()) {
      EXPECT_TRUE(read_file(target) == served_bytes(0, 2000)) << c.content_range;
      EXPECT_EQ(row(id).total_size, 2000u);
    } else {
      auto errors = shell_.events_named(event::kDownloadError);
      ASSERT_FALSE(errors.empty()) << c.content_range;
      EXPECT_EQ(errors.back().payload, Json::array({id, c.message}));
      EXPECT_TRUE(read_file(target) == served_bytes(0, 1000)) << c.content_range;
    }
  }
}

// Item 5: a row left "等待中" by an exit is repaired like a running one. It
// never had an answer, so whatever is at its path is not its own: the resume
// starts afresh, replacing (the same Workshop item) or beside it.
TEST_F(SafeFilesTest, ARowLeftWaitingByAnExitIsPausedAtTheNextStartAndResumes) {
  struct Case {
    const char* name;
    bool old_file;
    bool replaces;
    const char* lands_in;
  };
  const Case cases[] = {
      {"waited.bin", false, false, "waited.bin"},
      {"T_1.vpk", true, true, "T_1.vpk"},
      {"mine.bin", true, false, "mine (1).bin"},
  };
  for (const Case& c : cases) {
    auto target = downloads_folder() / c.name;
    if (c.old_file) {
      ASSERT_TRUE(write_whole_file(target, kOld));
    }
    auto id = insert(url(std::string("/file/2000/") + c.name), target, c.name, 0, "等待中");
    if (c.replaces) {
      ASSERT_TRUE(manager_->store().with_lock([&](const DownloadStore& rows) { return rows.set_replaces(id); }));
    }
    make_manager();
    EXPECT_EQ(row(id).status, "已暂停") << c.name;
    server_->take_requests();
    ASSERT_TRUE(manager_->resume(id));
    wait_finished(id);
    expect_no_range_requested();
    EXPECT_EQ(row(id).status, "已完成") << c.name;
    EXPECT_TRUE(read_file(downloads_folder() / c.lands_in) == served_bytes(0, 2000)) << c.name;
    if (c.old_file && !c.replaces) {
      EXPECT_EQ(read_file(target), kOld) << c.name;
    }
  }
}

// Item 6: paused before the server named the file, the row asks for the name
// again on resume.
TEST_F(SafeFilesTest, ARowPausedBeforeItsNameAsksForItAgain) {
  auto id = insert(url("/file/400/server-name.vpk"), downloads_folder(), "正在获取...", 0, "已暂停");
  ASSERT_TRUE(manager_->resume(id));
  wait_finished(id);
  EXPECT_EQ(row(id).status, "已完成");
  EXPECT_EQ(row(id).filename, "server-name.vpk");
  EXPECT_EQ(row(id).path, (downloads_folder() / "server-name.vpk").string());
  EXPECT_TRUE(read_file(downloads_folder() / "server-name.vpk") == served_bytes(0, 400));
}

// Item 6: a pause that drops the transfer's own update of the name still
// leaves the row with the file it made, so deleting the row deletes it.
TEST_F(SafeFilesTest, DeletingARowPausedAsItWasNamedRemovesTheFileItMade) {
  auto folder = downloads_folder();
  auto made = folder / "named.bin";
  const std::string address = url("/file/1000000/named.bin?stall=1");
  auto id = insert(address, folder, "正在获取...", 0, "等待中");
  std::future<Expected<void>> pausing;
  manager_->store().with_lock([&](const DownloadStore&) {
    // The transfer names and creates its file; its row update waits for this lock.
    manager_->spawn_transfer(id, address, folder, true);
    ASSERT_TRUE(wait_for_file(made, 0));
    pausing = std::async(std::launch::async, [&] { return manager_->pause(id); });
    // Lets pause() cancel and then wait for this lock (only an ordering aid:
    // is_running() would wait for the tasks lock that pause() holds).
    std::this_thread::sleep_for(200ms);
  });
  ASSERT_TRUE(pausing.valid());
  ASSERT_TRUE(pausing.get());
  EXPECT_EQ(row(id).path, made.string());
  EXPECT_EQ(row(id).filename, "named.bin");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(manager_->delete_download(id, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_FALSE(has_row(id));
}

// Item 7: the preview image's name keeps to 255 bytes too.
TEST_F(SafeFilesTest, ALongTitleStillNamesThePreviewImage) {
  std::string title;
  for (int i = 0; i < 90; ++i) title += "坦";  // 270 bytes
  auto ids = download_workshop_item(*manager_, {url("/file/300/i.vpk"), title, url("/file/200/p.jpg"), "12345"});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  wait_finished((*ids)[0]);
  wait_finished((*ids)[1]);
  auto image = row((*ids)[1]);
  EXPECT_EQ(image.status, "已完成");
  EXPECT_LE(image.filename.size(), 255u);
  EXPECT_TRUE(image.filename.ends_with("_12345.jpg")) << image.filename;
  EXPECT_TRUE(read_file(image.path) == served_bytes(0, 200));
}

// Item 8: a write stuck on a stalled disk (here: opening a FIFO nobody reads)
// holds up neither pause nor the start and pause of another download, and
// what the stuck transfer does once the disk moves again reaches nobody.
TEST_F(SafeFilesTest, AStalledDiskFreezesNeitherPauseNorStart) {
  signal(SIGPIPE, SIG_IGN);
  auto fifo = downloads_folder() / "stalled.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A row that had its answer: the resume continues the file at its path.
  auto stuck = insert(url("/file/1000/stalled.bin"), fifo, "stalled.bin", 1000, "已暂停");
  ASSERT_TRUE(manager_->resume(stuck));
  // The networking thread is blocked once the answer came and the file is being opened.
  ASSERT_TRUE(wait_until([&] { return !server_->take_requests().empty(); }));
  std::this_thread::sleep_for(100ms);  // lets it reach the open (only an ordering aid)

  auto prompt = [](auto work) {
    auto done = std::async(std::launch::async, work);
    bool in_time = done.wait_for(10s) == std::future_status::ready;
    return std::make_pair(in_time, std::move(done));
  };
  auto [paused_in_time, paused] = prompt([&] { return manager_->pause(stuck); });
  auto [started_in_time, started] =
      prompt([&] { return manager_->start(url("/hang"), downloads_folder() / "other.bin", false); });
  EXPECT_TRUE(paused_in_time) << "pause waited for a stalled write";
  EXPECT_TRUE(started_in_time) << "start waited for a stalled write";
  std::optional<std::int64_t> other;
  if (started_in_time) other = started.get().value();
  if (other) {
    auto [other_paused_in_time, other_paused] = prompt([&] { return manager_->pause(*other); });
    EXPECT_TRUE(other_paused_in_time) << "pausing another download waited for a stalled write";
    if (other_paused_in_time) {
      EXPECT_TRUE(other_paused.get());
    }
  }
  const auto events_at_pause = events_of(stuck).size();

  // The disk moves again: the transfer goes on to its end, unheard of.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  if (paused_in_time) {
    EXPECT_TRUE(paused.get());
  }
  std::this_thread::sleep_for(300ms);
  close(reader);
  EXPECT_EQ(events_of(stuck).size(), events_at_pause);
  EXPECT_EQ(events_of(stuck).back().event, event::kDownloadPaused);
  EXPECT_EQ(row(stuck).status, "已暂停");
}

}  // namespace
}  // namespace korvalinde
