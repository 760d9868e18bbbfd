#pragma once
// A small RAII layer over the sqlite3 C API: one connection, prepared
// statements, parameters bound by position. Failures carry SQLite's own text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvalinde::sqlite {

class Statement;

class Connection {
 public:
  // Opens read-write, creating the file when missing; waits up to
  // `busy_timeout_ms` for a database that another process holds locked.
  static Expected<Connection> open(const std::filesystem::path& path, int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Expected<Statement> prepare(std::string_view sql);
  // Prepares and runs a statement that returns no rows.
  Expected<void> execute(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  // A read-only structural check of the whole file; a damaged file fails with
  // SQLite's text for a malformed database. Nothing is written.
  Expected<void> check_intact();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positions count from 1, as ?1, ?2, … in the SQL.
  Expected<void> bind(int position, std::int64_t value);
  Expected<void> bind(int position, std::string_view value);

  // true: a row is ready to read; false: the statement has finished.
  Expected<bool> step();
  // Runs a statement that returns no rows to its end.
  Expected<void> run();
  // Makes the statement ready to bind and run again.
  void reset();

  // Columns count from 0. A NULL fails the read.
  Expected<std::int64_t> column_int64(int column) const;
  Expected<std::string> column_text(int column) const;
  // A negative stored value fails the read.
  Expected<std::uint64_t> column_uint64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  Expected<void> check_not_null(int column) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace korvalinde::sqlite
