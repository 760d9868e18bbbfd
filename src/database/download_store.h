#pragma once
// The download history and the two download settings, kept in downloads.db.
// Every operation opens its own connection, runs its statement(s) and closes
// the connection again; nothing stays open between operations. The one
// exception is update_together(): the transfer engine's burst of row updates
// when many transfers report at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "platform/platform.h"

namespace korvalinde {

// Status words of a download: stored, sent to the pages and compared as they are.
namespace status {
inline constexpr const char* kWaiting = "等待中";
inline constexpr const char* kDownloading = "下载中";
inline constexpr const char* kPaused = "已暂停";
inline constexpr const char* kCompleted = "已完成";
inline constexpr const char* kFailed = "失败";
inline constexpr const char* kFileDeleted = "文件已删除";
}  // namespace status

// One row of the history as the pages receive it.
struct DownloadRecord {
  std::optional<std::int64_t> id;  // none until the record is stored
  std::string url;
  std::string filename;
  std::string path;
  std::uint64_t total_size = 0;
  std::uint64_t downloaded_size = 0;
  std::string status;
  std::string created_at;

  Json to_json() const;
};

inline constexpr const char* kDatabaseFileName = "downloads.db";
inline constexpr int kBusyTimeoutMs = 5000;

// The row updates a running transfer makes.
class RowUpdates {
 public:
  virtual ~RowUpdates() = default;
  virtual Expected<void> set_status(std::int64_t id, const std::string& status) const = 0;
  virtual Expected<void> set_total_size(std::int64_t id, std::uint64_t size) const = 0;
  virtual Expected<void> set_downloaded_size(std::int64_t id, std::uint64_t size) const = 0;
  virtual Expected<void> set_file(std::int64_t id, const std::string& filename, const std::string& path) const = 0;
  // What identifies the version of the file a download began with (an ETag,
  // else a Last-Modified date); empty when the server named none.
  virtual Expected<void> set_validator(std::int64_t id, const std::string& validator) const = 0;
};

class DownloadStore : public RowUpdates {
 public:
  explicit DownloadStore(std::filesystem::path database_file) : database_file_(std::move(database_file)) {}

  // Run once at start-up: finds the roaming data directory, creates it when
  // missing and creates both tables. Its failures stop the start-up.
  static Expected<DownloadStore> open_store(Platform& platform);
  // Creates both tables in the given file (the last step of open_store). A
  // damaged file is refused before anything is written to it.
  static Expected<DownloadStore> open_file(const std::filesystem::path& database_file);

  // Rows still "下载中" or "等待中" belong to a transfer the last run did not
  // finish: they become "已暂停". Failures are ignored.
  void reset_interrupted() const;

  Expected<std::int64_t> insert_record(const DownloadRecord& record) const;
  // Fails with "Query returned no rows" when the id has no row.
  Expected<DownloadRecord> get_record(std::int64_t id) const;
  // Newest first.
  Expected<std::vector<DownloadRecord>> list_records() const;
  Expected<void> delete_record(std::int64_t id) const;
  // Each update on a connection of its own, committed by itself.
  Expected<void> set_status(std::int64_t id, const std::string& status) const override;
  Expected<void> set_total_size(std::int64_t id, std::uint64_t size) const override;
  Expected<void> set_downloaded_size(std::int64_t id, std::uint64_t size) const override;
  Expected<void> set_file(std::int64_t id, const std::string& filename, const std::string& path) const override;
  Expected<void> set_validator(std::int64_t id, const std::string& validator) const override;
  // The validator stored for the row; none when there is none (rows of
  // earlier builds, servers that send neither header). An id without a row
  // fails with "Query returned no rows".
  Expected<std::optional<std::string>> get_validator(std::int64_t id) const;
  // Marks a row whose download replaces the file at its path once complete
  // (the same Workshop item again) rather than taking a free name.
  Expected<void> set_replaces(std::int64_t id) const;
  // What a resume needs to know beyond the record.
  struct ResumeFacts {
    bool answered = false;  // a server's answer was recorded (a validator, if only an empty one)
    std::optional<std::string> validator;
    bool replaces = false;
  };
  Expected<ResumeFacts> get_resume_facts(std::int64_t id) const;
  // Runs the updates that `updates` makes on one connection in one
  // transaction: all of them are stored or, when any of them or the commit
  // fails, none (the first failure is returned). One commit instead of one
  // per update is what lets hundreds of transfers report at once.
  Expected<void> update_together(const std::function<void(const RowUpdates&)>& updates) const;
  // Gives every row of `ids` the status in one transaction: all of them are
  // stored or, when any update or the commit fails, none (the failure is
  // returned). Ids without a row are passed over.
  Expected<void> set_status_of(const std::vector<std::int64_t>& ids, const std::string& status) const;
  // The first row of this address that is "下载中"; every error counts as none.
  std::optional<std::int64_t> find_downloading(const std::string& url) const;
  Expected<std::optional<std::string>> get_config(const std::string& key) const;
  Expected<void> set_config(const std::string& key, const std::string& value) const;

  const std::filesystem::path& database_file() const { return database_file_; }

 private:
  std::filesystem::path database_file_;
};

// The store behind the one lock that every store user of the process takes.
// A caller may hold the lock across several operations in a row.
class SharedStore {
 public:
  explicit SharedStore(DownloadStore store) : store_(std::move(store)) {}

  template <class Work>
  decltype(auto) with_lock(Work&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<Work>(work)(static_cast<const DownloadStore&>(store_));
  }

 private:
  std::mutex mutex_;
  DownloadStore store_;
};

}  // namespace korvalinde
