#pragma once
// Another process holding the write lock of a database (db_lock_child).
// POSIX only.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "piped_child.h"

namespace korvalinde::testing {

class DatabaseLocker {
 public:
  // Returns once the lock is held; `hold_ms` 0 holds it until release().
  DatabaseLocker(const std::filesystem::path& database, int hold_ms) {
    auto child = start_piped_child({DB_LOCK_CHILD, database.string(), std::to_string(hold_ms)});
    if (!child) return;
    pid_ = child->pid;
    stdin_fd_ = child->input;
    locked_ = child->first_line == "LOCKED\n";
  }
  ~DatabaseLocker() { release(); }
  DatabaseLocker(const DatabaseLocker&) = delete;
  DatabaseLocker& operator=(const DatabaseLocker&) = delete;

  bool locked() const { return locked_; }
  // Commits and waits for the process to end.
  void release() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool locked_ = false;
};

}  // namespace korvalinde::testing
