/*
 * Wraps the sqlite3 C API so that each Connection and Statement owns its handle, releases it when
 * destroyed or move-assigned over, and turns every failure into an Error carrying SQLite's own
 * message. A Connection opens the file and prepares Statements, handing each one its raw
 * connection handle so that statement errors can be reported with the connection's text. Callers
 * bind parameters by position, step through rows, read columns that reject NULL, and reset a
 * statement to reuse it.
 */
#include "database/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "platform/path_text.h"

namespace korvalinde::sqlite {
namespace {

// Prefers the connection's message about its most recent failure; the code's generic text is used
// only when opening failed before any handle existed.
Error error_of(sqlite3* db, int code) {
  // Without a connection object only the generic text of the code is known.
  return fail(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

std::string column_name(sqlite3_stmt* statement, int column) {
  const char* name = sqlite3_column_name(statement, column);
  // Falls back to the index as text, so column 3 reads as "3" when SQLite gives no name.
  return name != nullptr ? name : std::to_string(column);
}

}  // namespace

Expected<Connection> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path_to_utf8(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection connection(db);  // closes the handle on every path, failures included
  // The handle is passed on here, so a failed open reports the connection's own message rather
  // than the code's generic one.
  if (code != SQLITE_OK) return error_of(db, code);
  code = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (code != SQLITE_OK) return error_of(db, code);
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 on a null handle does nothing, so assigning into a moved-from connection is
    // harmless.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Expected<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // Passing the length means the SQL need not end in NUL; only the first statement is compiled,
  // and any text after it is ignored.
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) return error_of(db_, code);
  return Statement(db_, statement);
}

Expected<void> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::move(statement).take_error();
  // run() steps until SQLITE_DONE, so rows from a query are discarded rather than treated as an
  // error.
  return statement->run();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Expected<void> Connection::check_intact() {
  auto statement = prepare("PRAGMA quick_check(1)");
  if (!statement) return std::move(statement).take_error();
  auto row = statement->step();
  if (!row) return std::move(row).take_error();
  // One row "ok" when intact; otherwise the first problem found.
  auto verdict = *row ? statement->column_text(0) : Expected<std::string>(std::string());
  if (verdict && *verdict == "ok") return {};
  return fail(sqlite3_errstr(SQLITE_CORRUPT));
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Expected<void> Statement::bind(int position, std::int64_t value) {
  int code = sqlite3_bind_int64(statement_, position, value);
  if (code != SQLITE_OK) return error_of(db_, code);
  return {};
}

Expected<void> Statement::bind(int position, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to stay valid for the
  // duration of this call.
  int code = sqlite3_bind_text64(statement_, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (code != SQLITE_OK) return error_of(db_, code);
  return {};
}

Expected<bool> Statement::step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Anything else, such as SQLITE_BUSY once the busy timeout has run out, becomes an Error.
  return error_of(db_, code);
}

Expected<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).take_error();
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_);
  // Without this, parameters bound for the previous run would carry over, because reset alone
  // keeps bindings.
  sqlite3_clear_bindings(statement_);
}

Expected<void> Statement::check_not_null(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return fail("Invalid column type Null at index " + std::to_string(column) +
                ", name: " + column_name(statement_, column));
  }
  return {};
}

Expected<std::int64_t> Statement::column_int64(int column) const {
  if (auto present = check_not_null(column); !present) return std::move(present).take_error();
  // SQLite converts stored values of other types by its own rules, so the text "12" reads as 12.
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Expected<std::uint64_t> Statement::column_uint64(int column) const {
  auto value = column_int64(column);
  if (!value) return std::move(value).take_error();
  // A stored -1 fails here with "…: -1" instead of wrapping around to 18446744073709551615.
  if (*value < 0) {
    return fail("Integral value out of range at index " + std::to_string(column) + ": " + std::to_string(*value));
  }
  return static_cast<std::uint64_t>(*value);
}

Expected<std::string> Statement::column_text(int column) const {
  if (auto present = check_not_null(column); !present) return std::move(present).take_error();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The text is fetched before the byte count, so the length measures the UTF-8 form that was just
  // produced.
  int length = sqlite3_column_bytes(statement_, column);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(length));
}

}  // namespace korvalinde::sqlite
