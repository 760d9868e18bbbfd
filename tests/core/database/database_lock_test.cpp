// Another program holding downloads.db's write lock: the store waits for it
// up to its busy timeout, then fails with SQLite's text, and the row can be
// written once the lock is gone. POSIX only (the lock is held by a child).
#include <gtest/gtest.h>

#include <future>

#include "database/download_store.h"
#include "database_locker.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {

using testing::DatabaseLocker;
using testing::TempDir;

TEST(DatabaseLockTest, TheStoreWaitsOutAShortLockAndReportsALongOne) {
  TempDir dir;
  auto store = DownloadStore::open_file(dir / "downloads.db");
  ASSERT_TRUE(store) << store.error();
  DownloadRecord record{std::nullopt, "https://h/a.vpk", "a.vpk", "/d/a.vpk", 0, 0, status::kDownloading, ""};
  auto id = store->insert_record(record);
  ASSERT_TRUE(id);
  struct Case {
    int hold_ms;
    const char* error;  // of every operation; empty: they succeed
  };
  const Case cases[] = {{3000, ""}, {10000, "database is locked"}};
  for (const Case& c : cases) {
    DatabaseLocker locker(dir / "downloads.db", c.hold_ms);
    ASSERT_TRUE(locker.locked());
    // A write and a read at once: both wait for the same lock.
    auto write = std::async(std::launch::async, [&] { return store->set_status(*id, status::kPaused); });
    auto read = std::async(std::launch::async, [&] { return store->list_records(); });
    auto written = write.get();
    auto listed = read.get();
    if (*c.error == '\0') {
      EXPECT_TRUE(written) << written.error();
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(listed->size(), 1u);
      EXPECT_EQ(store->get_record(*id)->status, "已暂停");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.error);
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), c.error);
    }
    locker.release();
    ASSERT_TRUE(store->set_status(*id, status::kDownloading));  // nothing is stuck afterwards
    EXPECT_EQ(store->get_record(*id)->status, "下载中");
  }
}

}  // namespace
}  // namespace korvalinde
