/*
 * Tests DownloadStore on real SQLite files in temporary folders. The store is opened either
 * through FakePlatform, which decides the roaming folder, or directly on a file path. raw opens a
 * second connection to the same file to change rows, schema or triggers behind the store's back,
 * and triggers are used to force a failure in the middle of grouped updates. Errors are checked as
 * text: SQLite's own, or prefixed by the start-up step that failed.
 */
#include "database/download_store.h"

#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "fake_platform.h"
#include "file_contents.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {

using testing::FakePlatform;
using testing::TempDir;

// Id, sizes and created_at keep their defaults; tests set only what they check.
DownloadRecord waiting_record(std::string url) {
  DownloadRecord record;
  record.url = std::move(url);
  record.filename = "a.vpk";
  record.path = "/downloads/a.vpk";
  record.status = status::kWaiting;
  return record;
}

class DownloadStoreTest : public ::testing::Test {
 protected:
  // Each call opens a separate store on the fixture's file, so a test sees only what was written
  // to disk.
  DownloadStore open() {
    auto store = DownloadStore::open_file(dir_ / "downloads.db");
    EXPECT_TRUE(store) << store.error();
    return *store;
  }
  // Runs raw SQL on the same file, as another program (or an older run) would.
  void raw(const std::string& sql) {
    // Uses the store's busy timeout, so it waits on a lock the store holds instead of failing at
    // once.
    auto connection = sqlite::Connection::open(dir_ / "downloads.db", kBusyTimeoutMs);
    ASSERT_TRUE(connection);
    auto done = connection->execute(sql);
    ASSERT_TRUE(done) << done.error();
  }
  TempDir dir_;
};

TEST_F(DownloadStoreTest, NewInstallationCreatesFolderFileAndEmptyTables) {
  FakePlatform platform(dir_.path());
  auto store = DownloadStore::open_store(platform);
  ASSERT_TRUE(store) << store.error();
  // open_store creates the roaming folder under the platform's home and the file inside it.
  EXPECT_EQ(store->database_file(), dir_ / "roaming" / "downloads.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(store->database_file()));
  auto records = store->list_records();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  // A new file has no config rows: get_config succeeds with an empty optional rather than an
  // error.
  for (const char* key : {"download_dir", "workshop_image_download"}) {
    auto value = store->get_config(key);
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->has_value());
  }
}

TEST_F(DownloadStoreTest, OpensInAUserFolderWithANonAsciiName) {
  // Built from UTF-8 so the non-ASCII name is kept whatever the native path type is.
  const auto home = dir_.path() / path_from_utf8("Users/张三 ö");
  FakePlatform platform(home);
  auto store = DownloadStore::open_store(platform);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "roaming" / "downloads.db"));
  auto id = store->insert_record(waiting_record("https://h/a.vpk"));
  ASSERT_TRUE(id) << id.error();
  // Reopening finds the row, so the name reached SQLite and came back intact.
  auto reopened = DownloadStore::open_store(platform);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->list_records()->size(), 1u);
}

TEST_F(DownloadStoreTest, StartUpFailuresNameTheirStep) {
  {
    FakePlatform platform(dir_.path());
    platform.folder_error = "no home";
    auto store = DownloadStore::open_store(platform);
    ASSERT_FALSE(store);
    // The error names the step, then the platform's text.
    EXPECT_EQ(store.error(), "获取应用数据目录失败: no home");
  }
  {
    TempDir root;
    // A regular file sits where the roaming folder should be, so creating roaming/inner fails and
    // the OS error number is appended in parentheses.
    ASSERT_TRUE(write_whole_file(root / "roaming", std::string_view("a file, not a folder")));
    FakePlatform platform(root.path() / "roaming" / "inner");
    auto store = DownloadStore::open_store(platform);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().rfind("创建应用数据目录失败: ", 0), 0u) << store.error();
    EXPECT_NE(store.error().find("(os error 20)"), std::string::npos) << store.error();
  }
  {
    TempDir root;
    // A folder at the database's path: folder creation succeeds, but SQLite cannot open it.
    std::filesystem::create_directories(root / "roaming" / "downloads.db");
    FakePlatform platform(root.path());
    auto store = DownloadStore::open_store(platform);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "初始化数据库失败: unable to open database file");
  }
}

// A damaged history is refused at start-up with SQLite's text, and the file
// stays exactly as it was: nothing is created in it, repaired or reset.
TEST_F(DownloadStoreTest, ADamagedDatabaseIsRefusedAndLeftByteForByte) {
  std::string whole;
  {
    auto store = open();
    for (int i = 0; i < 40; ++i) {
      auto record = waiting_record("https://h/" + std::to_string(i) + ".vpk");
      record.status = status::kDownloading;  // what a repair would rewrite
      ASSERT_TRUE(store.insert_record(record));
    }
    ASSERT_TRUE(store.set_config("download_dir", "/d"));
    whole = testing::read_file(dir_ / "downloads.db");
    // More than three 4096-byte pages, so truncating to two pages and overwriting the second one
    // both hit real content.
    ASSERT_GT(whole.size(), 3 * 4096u);
  }
  std::string damaged_table = whole;  // the rows' page (the downloads table's root) overwritten
  // Offset 4096 is where the second page starts; the first page, holding the header, stays intact,
  // so the file still opens and the damage shows only when the table is read.
  damaged_table.replace(4096, 2000, std::string(2000, '\xa5'));
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"garbage", std::string(3000, '\x5a'), "初始化数据库失败: file is not a database"},
      {"truncated", whole.substr(0, 2 * 4096), "初始化数据库失败: database disk image is malformed"},
      {"damaged table", damaged_table, "初始化数据库失败: database disk image is malformed"},
  };
  for (const Case& c : cases) {
    TempDir root;
    std::filesystem::create_directories(root / "roaming");
    const auto file = root / "roaming" / "downloads.db";
    // Each case gets its own fresh roaming folder with only this file in it.
    ASSERT_TRUE(write_whole_file(file, c.bytes));
    FakePlatform platform(root.path());
    auto store = DownloadStore::open_store(platform);
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error(), c.error) << c.what;
    // Compared byte for byte: the failed open must not have written anything.
    EXPECT_TRUE(testing::read_file(file) == c.bytes) << c.what << ": the file was changed";
    // Exactly one entry: no journal or other file is left beside the database.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "roaming"), {}), 1)
        << c.what << ": a journal was left";
  }
}

TEST_F(DownloadStoreTest, RecordsRoundTripWithTheirMembersInOrder) {
  auto store = open();
  auto record = waiting_record("https://example.invalid/a.vpk");
  // Five billion is beyond 32 bits, checking that sizes are stored and read as 64-bit values.
  record.total_size = 5'000'000'000ULL;
  record.downloaded_size = 7;
  auto id = store.insert_record(record);
  ASSERT_TRUE(id) << id.error();
  auto read = store.get_record(*id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, *id);
  EXPECT_EQ(read->total_size, 5'000'000'000ULL);
  // created_at is filled in by the database, 19 characters long.
  EXPECT_EQ(read->created_at.size(), std::string("YYYY-MM-DD HH:MM:SS").size());
  Json json = read->to_json();
  std::vector<std::string> members;
  for (auto& [key, value] : json.items()) members.push_back(key);
  // to_json keeps the members in this fixed order, not sorted by name.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "url", "filename", "path", "total_size", "downloaded_size",
                                               "status", "created_at"}));
  EXPECT_EQ(json["status"], "等待中");
  EXPECT_EQ(DownloadRecord{}.to_json()["id"], nullptr);
}

TEST_F(DownloadStoreTest, MissingRowIsAnErrorAndIdsAreNeverReused) {
  auto store = open();
  auto missing = store.get_record(42);
  ASSERT_FALSE(missing);
  // SQLite's text for a query that found no row.
  EXPECT_EQ(missing.error(), "Query returned no rows");

  auto first = store.insert_record(waiting_record("u"));
  auto second = store.insert_record(waiting_record("u"));  // urls need not be unique
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(store.delete_record(*second));
  auto third = store.insert_record(waiting_record("u"));
  ASSERT_TRUE(third);
  // Deleting the highest id and inserting again gives a larger id, so a deleted id is never handed
  // out again.
  EXPECT_GT(*third, *second);
  EXPECT_FALSE(store.get_record(*second));
}

TEST_F(DownloadStoreTest, UpdatesChangeOnlyTheirColumnAndIgnoreMissingIds) {
  auto store = open();
  auto id = *store.insert_record(waiting_record("u"));
  ASSERT_TRUE(store.set_status(id, status::kDownloading));
  ASSERT_TRUE(store.set_total_size(id, 100));
  ASSERT_TRUE(store.set_downloaded_size(id, 40));
  ASSERT_TRUE(store.set_file(id, "中.vpk", "/d/中.vpk"));
  // Updates and deletes of an id with no row succeed and change nothing.
  for (auto& update : {store.set_status(999, status::kFailed), store.set_total_size(999, 1),
                       store.set_downloaded_size(999, 1), store.set_file(999, "x", "y"), store.delete_record(999)}) {
    EXPECT_TRUE(update);
  }
  auto record = *store.get_record(id);
  EXPECT_EQ(record.status, "下载中");
  EXPECT_EQ(record.total_size, 100u);
  EXPECT_EQ(record.downloaded_size, 40u);
  EXPECT_EQ(record.filename, "中.vpk");
  EXPECT_EQ(record.path, "/d/中.vpk");
  EXPECT_EQ(record.url, "u");
}

TEST_F(DownloadStoreTest, ListIsNewestFirst) {
  auto store = open();
  auto old_id = *store.insert_record(waiting_record("old"));
  auto new_id = *store.insert_record(waiting_record("new"));
  // Distinct timestamps, since both inserts may land in the same second.
  raw("UPDATE downloads SET created_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(old_id));
  raw("UPDATE downloads SET created_at = '2024-06-01 12:00:00' WHERE id = " + std::to_string(new_id));
  auto records = store.list_records();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].url, "new");
  EXPECT_EQ((*records)[1].url, "old");
}

TEST_F(DownloadStoreTest, UpdatesMadeTogetherAreStoredAllOrNone) {
  auto store = open();
  auto first = *store.insert_record(waiting_record("u1"));
  auto second = *store.insert_record(waiting_record("u2"));
  // Each statement runs more than once in one transaction, with new values.
  ASSERT_TRUE(store.update_together([&](const RowUpdates& rows) {
    for (auto id : {first, second}) {
      EXPECT_TRUE(rows.set_total_size(id, 100 + id));
      EXPECT_TRUE(rows.set_status(id, status::kDownloading));
      EXPECT_TRUE(rows.set_file(id, "f" + std::to_string(id), "/d/f" + std::to_string(id)));
    }
    EXPECT_TRUE(rows.set_downloaded_size(second, 7));
  }));
  for (auto id : {first, second}) {
    auto record = *store.get_record(id);
    EXPECT_EQ(record.total_size, 100u + id);
    EXPECT_EQ(record.status, "下载中");
    EXPECT_EQ(record.filename, "f" + std::to_string(id));
  }
  EXPECT_EQ(store.get_record(second)->downloaded_size, 7u);

  // One refused update: nothing of the group is kept, and nothing after it runs.
  raw("CREATE TRIGGER refuse BEFORE UPDATE OF status ON downloads WHEN NEW.status = '失败' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  int calls_after_failure = 0;
  auto together = store.update_together([&](const RowUpdates& rows) {
    EXPECT_TRUE(rows.set_total_size(first, 1));
    EXPECT_FALSE(rows.set_status(second, status::kFailed));
    // Once one update has failed, later ones in the group fail without running; the count checks
    // this happened once.
    auto after = rows.set_downloaded_size(first, 1);
    if (!after) ++calls_after_failure;
  });
  ASSERT_FALSE(together);
  EXPECT_EQ(together.error(), "refused by the test");
  EXPECT_EQ(calls_after_failure, 1);
  // The total_size set earlier in this group is rolled back to the first group's value.
  EXPECT_EQ(store.get_record(first)->total_size, 100u + first);
  EXPECT_EQ(store.get_record(first)->downloaded_size, 0u);
  EXPECT_EQ(store.get_record(second)->status, "下载中");
  // The file is not left locked by the rolled-back group.
  EXPECT_TRUE(store.set_total_size(first, 5));
}

TEST_F(DownloadStoreTest, StatusOfManyRowsIsStoredForEveryOneOrForNone) {
  auto store = open();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(*store.insert_record(waiting_record("m" + std::to_string(i))));
  std::vector<std::int64_t> marked;
  // Every third row: ids[0], ids[3] up to ids[39], 14 rows, plus one id with no row.
  for (std::size_t i = 0; i < ids.size(); i += 3) marked.push_back(ids[i]);
  marked.push_back(ids.back() + 100);  // no such row: passed over
  ASSERT_TRUE(store.set_status_of(marked, status::kFileDeleted));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(store.get_record(ids[i])->status, i % 3 == 0 ? "文件已删除" : "等待中") << i;
  }
  // An empty list succeeds.
  EXPECT_TRUE(store.set_status_of({}, status::kFailed));

  // One row refuses the change: none of the others keeps it.
  raw("CREATE TRIGGER refuse BEFORE UPDATE OF status ON downloads WHEN NEW.id = " + std::to_string(ids[20]) +
      " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto refused = store.set_status_of({ids[1], ids[2], ids[20], ids[22]}, status::kPaused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused by the test");
  for (auto id : {ids[1], ids[2], ids[20], ids[22]}) EXPECT_EQ(store.get_record(id)->status, "等待中") << id;
}

TEST_F(DownloadStoreTest, BadStoredValuesFailTheRead) {
  struct Case {
    const char* assignment;
    const char* expected_error;
  };
  // Index numbers are column positions in to_json's order: total_size is 4, downloaded_size 5,
  // created_at 7. Negative sizes do not fit the unsigned fields, and NULL is not text.
  for (const Case& bad : {Case{"total_size = -1", "Integral value out of range at index 4: -1"},
                          Case{"downloaded_size = -5", "Integral value out of range at index 5: -5"},
                          Case{"created_at = NULL", "Invalid column type Null at index 7, name: created_at"}}) {
    TempDir dir;
    auto store = *DownloadStore::open_file(dir / "downloads.db");
    auto id = *store.insert_record(waiting_record("u"));
    auto connection = sqlite::Connection::open(dir / "downloads.db", kBusyTimeoutMs);
    ASSERT_TRUE(connection);
    // With no WHERE clause every row is changed; the file holds just the one.
    ASSERT_TRUE(connection->execute(std::string("UPDATE downloads SET ") + bad.assignment));
    auto record = store.get_record(id);
    ASSERT_FALSE(record) << bad.assignment;
    EXPECT_EQ(record.error(), bad.expected_error);
    // One bad row fails the whole list, with the same text.
    auto list = store.list_records();
    ASSERT_FALSE(list) << bad.assignment;
    EXPECT_EQ(list.error(), bad.expected_error);
  }
}

TEST_F(DownloadStoreTest, ResetInterruptedPausesRunningAndWaitingRows) {
  auto store = open();
  // A row left "等待中" by an exit or a kill has no transfer either: the
  // panel offers nothing for a waiting row, so it would stay stuck.
  std::vector<std::pair<const char*, const char*>> before_after = {{status::kDownloading, status::kPaused},
                                                                   {status::kWaiting, status::kPaused},
                                                                   {status::kCompleted, status::kCompleted},
                                                                   {status::kFailed, status::kFailed}};
  std::vector<std::int64_t> ids;
  for (auto& [before, after] : before_after) {
    auto record = waiting_record("u");
    record.status = before;
    ids.push_back(*store.insert_record(record));
  }
  // Opening an existing file leaves the rows alone; the repair pass changes only "下载中" and "等待中".
  auto reopened = DownloadStore::open_file(store.database_file());
  ASSERT_TRUE(reopened);
  reopened->reset_interrupted();
  // Read through the first store: both work on the same file, so the repair is visible there.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(store.get_record(ids[i])->status, before_after[i].second);
}

TEST_F(DownloadStoreTest, FindDownloadingSeesOnlyRunningRowsAndSwallowsErrors) {
  auto store = open();
  auto record = waiting_record("https://x/a");
  auto waiting = *store.insert_record(record);
  // Only rows in the downloading status are found; the waiting row with the same URL is not.
  EXPECT_FALSE(store.find_downloading("https://x/a"));
  record.status = status::kDownloading;
  auto running = *store.insert_record(record);
  EXPECT_EQ(store.find_downloading("https://x/a"), running);
  EXPECT_NE(running, waiting);
  EXPECT_FALSE(store.find_downloading("https://x/b"));

  TempDir broken;
  std::filesystem::create_directories(broken / "downloads.db");
  // On an unopenable path, find_downloading yields an empty result while get_record reports
  // SQLite's error.
  EXPECT_FALSE(DownloadStore(broken / "downloads.db").find_downloading("https://x/a"));
  auto failed = DownloadStore(broken / "downloads.db").get_record(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unable to open database file");
}

TEST_F(DownloadStoreTest, ConfigKeepsTheLastValue) {
  auto store = open();
  ASSERT_TRUE(store.set_config("download_dir", "/first"));
  ASSERT_TRUE(store.set_config("download_dir", "/second"));
  auto value = store.get_config("download_dir");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::optional<std::string>("/second"));
  EXPECT_FALSE(store.get_config("workshop_image_download")->has_value());
}

}  // namespace
}  // namespace korvalinde

namespace korvalinde {
namespace {

// A database as the builds before the validator column wrote it.
TEST_F(DownloadStoreTest, ADatabaseOfAnEarlierBuildOpensWithItsRowsAndKeepsValidators) {
  // A downloads table with no validator column, holding one paused row.
  raw("CREATE TABLE downloads (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, filename TEXT NOT NULL, "
      "path TEXT NOT NULL, total_size INTEGER NOT NULL, downloaded_size INTEGER NOT NULL, status TEXT NOT NULL, "
      "created_at TEXT DEFAULT CURRENT_TIMESTAMP)");
  raw("INSERT INTO downloads (url, filename, path, total_size, downloaded_size, status) "
      "VALUES ('https://x/old', 'old.vpk', '/d/old.vpk', 10, 5, '已暂停')");
  // The first opening has to add the column; the second must accept it already there.
  for (int opening = 0; opening < 2; ++opening) {  // the second opening finds the column there
    auto store = open();
    auto old = store.get_record(1);
    ASSERT_TRUE(old) << old.error();
    // Dumps are compared so every member, in order, must match, with created_at taken from the row
    // itself.
    EXPECT_EQ(old->to_json().dump(),
              DownloadRecord({1, "https://x/old", "old.vpk", "/d/old.vpk", 10, 5, "已暂停", old->created_at})
                  .to_json()
                  .dump());
    // A row from before the column existed reads back with no validator.
    EXPECT_EQ(store.get_validator(1).value(), std::nullopt);
  }
  auto store = open();
  auto fresh = *store.insert_record(waiting_record("https://x/new"));
  EXPECT_EQ(store.get_validator(fresh).value(), std::nullopt);
  ASSERT_TRUE(store.set_validator(fresh, "\"abc\""));
  EXPECT_EQ(store.get_validator(fresh).value(), "\"abc\"");
  ASSERT_TRUE(store.update_together([&](const RowUpdates& rows) { (void)rows.set_validator(1, "Tue, 01 Dec 2026"); }));
  EXPECT_EQ(store.get_validator(1).value(), "Tue, 01 Dec 2026");
  // A missing row is an error, not an empty validator.
  EXPECT_EQ(store.get_validator(999).error(), "Query returned no rows");
  // NULL: no answer recorded yet; "": an answer without a validator.
  auto facts = store.get_resume_facts(fresh);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_TRUE(facts->answered);
  EXPECT_EQ(facts->validator, "\"abc\"");
  EXPECT_FALSE(facts->replaces);
  auto unanswered = *store.insert_record(waiting_record("https://x/replacing"));
  ASSERT_TRUE(store.set_replaces(unanswered));
  // set_replaces alone records no answer.
  EXPECT_FALSE(store.get_resume_facts(unanswered)->answered);
  EXPECT_TRUE(store.get_resume_facts(unanswered)->replaces);
  // An empty string marks the row answered, yet reads back as no validator.
  ASSERT_TRUE(store.set_validator(unanswered, ""));
  EXPECT_TRUE(store.get_resume_facts(unanswered)->answered);
  EXPECT_EQ(store.get_resume_facts(unanswered)->validator, std::nullopt);
}

}  // namespace
}  // namespace korvalinde
