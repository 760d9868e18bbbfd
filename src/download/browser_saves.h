#pragma once
// The files that the browser saves itself (page-made blob: and data:
// downloads), from the moment it begins until it stops writing, by the path it
// writes. Their rows are written on a handler task while the browser reports
// its end on the UI thread, in either order, so a failure that comes before
// its row is kept until the row exists.
//
// A path may stand twice, for two such downloads to one name; each end then
// settles one of them.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/expected.h"

namespace korvalinde {

class BrowserSaves {
 public:
  void begun(const std::string& path) {
    std::lock_guard lock(mutex_);
    being_written_.insert(path);
  }

  // The row of a save is written (`id`), or could not be (nullopt). Returns
  // the failure to report on the row when the browser already failed to write
  // the file.
  std::optional<std::string> recorded(const std::string& path, std::optional<std::int64_t> id) {
    std::lock_guard lock(mutex_);
    if (auto early = failed_unrecorded_.find(path); early != failed_unrecorded_.end()) {
      std::string message = early->second;
      failed_unrecorded_.erase(early);
      return message;
    }
    if (id && being_written_.count(path) > 0) rows_being_written_.emplace(path, *id);
    return std::nullopt;
  }

  // The browser stopped writing. Returns the row to mark failed when it
  // failed and the row is already written.
  std::optional<std::int64_t> ended(const std::string& path, const Expected<void>& outcome) {
    std::lock_guard lock(mutex_);
    if (auto entry = being_written_.find(path); entry != being_written_.end()) being_written_.erase(entry);
    std::optional<std::int64_t> row;
    if (auto entry = rows_being_written_.find(path); entry != rows_being_written_.end()) {
      row = entry->second;
      rows_being_written_.erase(entry);
    }
    if (outcome) return std::nullopt;
    if (!row) failed_unrecorded_.emplace(path, outcome.error());
    return row;
  }

  std::multiset<std::string> being_written() const {
    std::lock_guard lock(mutex_);
    return being_written_;
  }

 private:
  // Innermost: nothing else is taken while it is held.
  mutable std::mutex mutex_;
  std::multiset<std::string> being_written_;
  std::multimap<std::string, std::int64_t> rows_being_written_;
  std::multimap<std::string, std::string> failed_unrecorded_;
};

}  // namespace korvalinde
