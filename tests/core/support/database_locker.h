#pragma once
// Another process holding the write lock of a database (db_lock_child). Where
// the build cannot start helper programs, locked() is false: the tests skip
// first with ChildProcess::unavailable().
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"

namespace korvalinde::testing {

class DatabaseLocker {
 public:
  // Returns once the lock is held; `hold_ms` 0 holds it until release().
  DatabaseLocker(const std::filesystem::path& database, int hold_ms)
      : child_(ChildProcess::start({DB_LOCK_CHILD, database.string(), std::to_string(hold_ms)})) {
    locked_ = child_ != nullptr && child_->read_line(std::chrono::seconds(30)) == "LOCKED\n";
  }
  ~DatabaseLocker() { release(); }
  DatabaseLocker(const DatabaseLocker&) = delete;
  DatabaseLocker& operator=(const DatabaseLocker&) = delete;

  bool locked() const { return locked_; }
  // Commits and waits for the process to end.
  void release() {
    if (child_ != nullptr) child_->close_input_and_wait();
    child_.reset();
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  bool locked_ = false;
};

}  // namespace korvalinde::testing
