// Holds the write lock of a database, as another program would:
//
//   db_lock_child <database> <hold-ms>
//
// Prints "LOCKED" once BEGIN EXCLUSIVE holds, keeps the lock for hold-ms (0:
// until its standard input closes; a closed input also ends a timed hold
// early), then commits and exits.
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 3;
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
  std::printf("LOCKED\n");
  std::fflush(stdout);
  const int hold_ms = std::atoi(argv[2]);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char byte;
  while (poll(&input, 1, hold_ms > 0 ? hold_ms : -1) > 0 && read(STDIN_FILENO, &byte, 1) > 0) {
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}
