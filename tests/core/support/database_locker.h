#pragma once
// Another process holding the write lock of a database (db_lock_child).
// POSIX only.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

extern char** environ;

namespace korvalinde::testing {

class DatabaseLocker {
 public:
  // Returns once the lock is held; `hold_ms` 0 holds it until release().
  DatabaseLocker(const std::filesystem::path& database, int hold_ms) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string file = database.string();
    std::string hold = std::to_string(hold_ms);
    const char* argv[] = {DB_LOCK_CHILD, file.c_str(), hold.c_str(), nullptr};
    if (posix_spawn(&pid_, DB_LOCK_CHILD, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_fd_ = to_child[1];
    char line[16] = {};
    FILE* out = fdopen(from_child[0], "r");
    locked_ =
        pid_ > 0 && out != nullptr && std::fgets(line, sizeof line, out) != nullptr && std::string(line) == "LOCKED\n";
    if (out != nullptr) std::fclose(out);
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
