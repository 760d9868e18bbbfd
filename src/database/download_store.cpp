/*
 * Keeps the download history and the key-value settings in one SQLite file. Most operations open a
 * connection with connect, prepare and bind one statement with prepare_bound, run or step it, and
 * let the connection go out of scope on return. open_file must have run on the file first: it
 * checks integrity, creates both tables and adds any missing later column, so later statements can
 * name validator and replaces. update_together is the one path that runs several statements on one
 * connection: it begins a transaction, gives the caller a TransactionUpdates that reuses prepared
 * statements and remembers the first failure, then commits or rolls back based on that record.
 * read_record turns one result row into a DownloadRecord for get_record and list_records.
 */
#include "database/download_store.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include "database/sqlite.h"

namespace korvalinde {
namespace {

// AUTOINCREMENT ids are never reused after a delete; created_at is filled in by SQLite and is the
// only ordering key list_records uses.
constexpr const char* kCreateDownloads =
    "CREATE TABLE IF NOT EXISTS downloads ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "url TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "total_size INTEGER NOT NULL, "
    "downloaded_size INTEGER NOT NULL, "
    "status TEXT NOT NULL, "
    "created_at TEXT DEFAULT CURRENT_TIMESTAMP)";
// key is the primary key, so kSetConfig's INSERT OR REPLACE overwrites the value of an existing
// key instead of adding a second row.
constexpr const char* kCreateConfig = "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
// Columns later than the first schema: nullable, added to databases of
// earlier builds when they are opened (their rows read as NULL: no validator
// recorded, not a replacement). validator: NULL until a server's answer is
// recorded, then its ETag or Last-Modified, or "" when it sent neither.
constexpr const char* kLaterColumns[][2] = {{"validator", "ALTER TABLE downloads ADD COLUMN validator TEXT"},
                                            {"replaces", "ALTER TABLE downloads ADD COLUMN replaces INTEGER"}};
constexpr const char* kHasColumn = "SELECT COUNT(*) FROM pragma_table_info('downloads') WHERE name = ?1";
// A row left "等待中" by an exit is as interrupted as one left "下载中".
constexpr const char* kResetInterrupted = "UPDATE downloads SET status = '已暂停' WHERE status IN ('下载中', '等待中')";
// validator and replaces are left out, so a new row has NULL in both and reads as "no answer
// recorded, not a replacement" in get_resume_facts.
constexpr const char* kInsertRecord =
    "INSERT INTO downloads (url, filename, path, total_size, downloaded_size, status)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kGetRecord =
    "SELECT id, url, filename, path, total_size, downloaded_size, status, created_at FROM downloads WHERE id = ?1";
// CURRENT_TIMESTAMP text sorts in time order as text, but rows created within the same second have
// no defined order among themselves.
constexpr const char* kListRecords =
    "SELECT id, url, filename, path, total_size, downloaded_size, status, created_at FROM downloads "
    "ORDER BY created_at DESC";
constexpr const char* kDeleteRecord = "DELETE FROM downloads WHERE id = ?1";
constexpr const char* kSetStatus = "UPDATE downloads SET status = ?1 WHERE id = ?2";
constexpr const char* kSetTotalSize = "UPDATE downloads SET total_size = ?1 WHERE id = ?2";
constexpr const char* kSetDownloadedSize = "UPDATE downloads SET downloaded_size = ?1 WHERE id = ?2";
constexpr const char* kSetFile = "UPDATE downloads SET filename = ?1, path = ?2 WHERE id = ?3";
constexpr const char* kSetValidator = "UPDATE downloads SET validator = ?1 WHERE id = ?2";
// COALESCE folds NULL and '' into '', so get_validator cannot tell an unanswered row from a server
// that sent no validator; kGetResumeFacts keeps that difference.
constexpr const char* kGetValidator = "SELECT COALESCE(validator, '') FROM downloads WHERE id = ?1";
constexpr const char* kSetReplaces = "UPDATE downloads SET replaces = 1 WHERE id = ?1";
// The first column keeps NULL apart from ''. An earlier build's row gives (0, '', 0). A row whose
// server sent neither header gives (1, '', 0).
constexpr const char* kGetResumeFacts =
    "SELECT validator IS NOT NULL, COALESCE(validator, ''), COALESCE(replaces, 0) FROM downloads WHERE id = ?1";
// There is no ORDER BY or LIMIT; find_downloading reads only the first row stepped, so which id it
// returns among several matches is unspecified.
constexpr const char* kFindDownloading = "SELECT id FROM downloads WHERE url = ?1 AND status = '下载中'";
constexpr const char* kGetConfig = "SELECT value FROM config WHERE key = ?1";
constexpr const char* kSetConfig = "INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)";

constexpr const char* kNoRows = "Query returned no rows";

// Parameters of one statement, bound in order as ?1, ?2, …
using Parameter = std::variant<std::int64_t, std::string_view>;

// Sizes travel as SQLite's signed 64-bit integers.
std::int64_t as_stored_size(std::uint64_t size) { return static_cast<std::int64_t>(size); }

// Every connection in this file is opened here with kBusyTimeoutMs, so all operations share one
// busy timeout.
Expected<sqlite::Connection> connect(const std::filesystem::path& file) {
  return sqlite::Connection::open(file, kBusyTimeoutMs);
}

// Binds the parameters as ?1, ?2, … in list order; std::visit picks the int64 or string_view
// overload of bind. It returns the first bind error, and an empty list binds nothing.
Expected<void> bind_all(sqlite::Statement& statement, std::initializer_list<Parameter> parameters) {
  int position = 1;
  for (const auto& parameter : parameters) {
    auto bound = std::visit([&](auto value) { return statement.bind(position, value); }, parameter);
    if (!bound) return bound;
    ++position;
  }
  return {};
}

Expected<sqlite::Statement> prepare_bound(sqlite::Connection& connection, const char* sql,
                                          std::initializer_list<Parameter> parameters) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement;
  // take_error carries the bind error over into the Expected<Statement> result type.
  if (auto bound = bind_all(*statement, parameters); !bound) return std::move(bound).take_error();
  return statement;
}

Expected<void> run_on(sqlite::Connection& connection, const char* sql, std::initializer_list<Parameter> parameters) {
  auto statement = prepare_bound(connection, sql, parameters);
  if (!statement) return std::move(statement).take_error();
  return statement->run();
}

// Opens a connection, runs one statement that returns no rows, closes it.
Expected<void> run_once(const std::filesystem::path& file, const char* sql,
                        std::initializer_list<Parameter> parameters) {
  // The connection lives only until this function returns, so nothing stays open between calls.
  auto connection = connect(file);
  if (!connection) return std::move(connection).take_error();
  return run_on(*connection, sql, parameters);
}

// Row updates on one open connection inside a transaction; each statement is
// prepared once and run again for every update. After the first failure
// nothing more runs: the transaction is going to be rolled back.
class TransactionUpdates final : public RowUpdates {
 public:
  // Holds a reference only; it must not outlive the connection that update_together keeps on its
  // stack.
  explicit TransactionUpdates(sqlite::Connection& connection) : connection_(connection) {}

  // Each override runs the same statement constant as the matching DownloadStore method, so code
  // written against RowUpdates stores the same values either way.
  Expected<void> set_status(std::int64_t id, const std::string& status) const override {
    return run(kSetStatus, {status, id});
  }
  Expected<void> set_total_size(std::int64_t id, std::uint64_t size) const override {
    return run(kSetTotalSize, {as_stored_size(size), id});
  }
  Expected<void> set_downloaded_size(std::int64_t id, std::uint64_t size) const override {
    return run(kSetDownloadedSize, {as_stored_size(size), id});
  }
  Expected<void> set_file(std::int64_t id, const std::string& filename, const std::string& path) const override {
    return run(kSetFile, {filename, path, id});
  }
  Expected<void> set_validator(std::int64_t id, const std::string& validator) const override {
    return run(kSetValidator, {validator, id});
  }

  const std::optional<std::string>& first_failure() const { return first_failure_; }

 private:
  // Once a failure is recorded, every later call returns that same message without touching the
  // database. For example, if set_status fails for id 3, a following set_total_size returns
  // set_status's error.
  Expected<void> run(const char* sql, std::initializer_list<Parameter> parameters) const {
    if (first_failure_) return fail(*first_failure_);
    auto done = run_prepared(sql, parameters);
    if (!done) first_failure_ = done.error();
    return done;
  }

  // Prepares each statement constant the first time it is used on this connection, then reuses it
  // for later updates.
  Expected<void> run_prepared(const char* sql, std::initializer_list<Parameter> parameters) const {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
      auto statement = connection_.prepare(sql);
      if (!statement) return std::move(statement).take_error();
      found = prepared_.emplace(sql, std::move(*statement)).first;
    }
    sqlite::Statement& statement = found->second;
    // The reset must come before the binds so that the previous run's finished state does not
    // carry into this run.
    statement.reset();
    if (auto bound = bind_all(statement, parameters); !bound) return bound;
    return statement.run();
  }

  sqlite::Connection& connection_;
  // Keys are pointer identities: the same constant hits the same entry, so passing sql text from
  // anywhere else would prepare a fresh statement.
  mutable std::map<const char*, sqlite::Statement> prepared_;  // keyed by the statement constants above
  mutable std::optional<std::string> first_failure_;
};

// Column positions follow the select list of kGetRecord and kListRecords: 0 id, 1–3
// url/filename/path, 4–5 sizes, 6 status, 7 created_at. Any unreadable column fails the whole
// record.
Expected<DownloadRecord> read_record(const sqlite::Statement& row) {
  DownloadRecord record;
  auto id = row.column_int64(0);
  if (!id) return std::move(id).take_error();
  record.id = *id;
  std::string* texts[] = {&record.url, &record.filename, &record.path};
  for (int column = 1; column <= 3; ++column) {
    auto text = row.column_text(column);
    if (!text) return std::move(text).take_error();
    *texts[column - 1] = std::move(*text);
  }
  // Sizes are written through as_stored_size as signed 64-bit values and are read back as
  // unsigned.
  auto total = row.column_uint64(4);
  if (!total) return std::move(total).take_error();
  record.total_size = *total;
  auto downloaded = row.column_uint64(5);
  if (!downloaded) return std::move(downloaded).take_error();
  record.downloaded_size = *downloaded;
  auto status = row.column_text(6);
  if (!status) return std::move(status).take_error();
  record.status = std::move(*status);
  auto created = row.column_text(7);
  if (!created) return std::move(created).take_error();
  record.created_at = std::move(*created);
  return record;
}

}  // namespace

Json DownloadRecord::to_json() const {
  Json json;
  // A record not yet stored has no id and is sent as JSON null.
  json["id"] = id ? Json(*id) : Json(nullptr);
  json["url"] = url;
  json["filename"] = filename;
  json["path"] = path;
  json["total_size"] = total_size;
  json["downloaded_size"] = downloaded_size;
  json["status"] = status;
  json["created_at"] = created_at;
  return json;
}

// Each failure is returned with its own prefix, so the start-up error names the step that failed.
// create_directories with an error_code reports through error and does not throw; a directory that
// already exists is not an error.
Expected<DownloadStore> DownloadStore::open_store(Platform& platform) {
  auto directory = platform.roaming_data_dir();
  if (!directory) return fail("获取应用数据目录失败: " + directory.error());
  std::error_code error;
  std::filesystem::create_directories(*directory, error);
  if (error) return fail("创建应用数据目录失败: " + os_error_text(error));
  auto store = open_file(*directory / kDatabaseFileName);
  if (!store) return fail("初始化数据库失败: " + store.error());
  return store;
}

// Order matters: integrity check, then table creation, then column additions, so a damaged file
// gets no writes at all.
Expected<DownloadStore> DownloadStore::open_file(const std::filesystem::path& database_file) {
  auto connection = connect(database_file);
  if (!connection) return std::move(connection).take_error();
  // A damaged file is the user's history: it is refused before anything is
  // written to it, and left as it is.
  if (auto intact = connection->check_intact(); !intact) return std::move(intact).take_error();
  // IF NOT EXISTS leaves the tables and rows of an existing file untouched.
  for (const char* sql : {kCreateDownloads, kCreateConfig}) {
    if (auto created = connection->execute(sql); !created) return std::move(created).take_error();
  }
  for (const auto& [column, add] : kLaterColumns) {
    auto has_column = prepare_bound(*connection, kHasColumn, {std::string_view(column)});
    if (!has_column) return std::move(has_column).take_error();
    auto counted = has_column->step();
    if (!counted) return std::move(counted).take_error();
    auto count = has_column->column_int64(0);
    if (!count) return std::move(count).take_error();
    if (*count == 0) {
      if (auto added = connection->execute(add); !added) return std::move(added).take_error();
    }
  }
  return DownloadStore(database_file);
}

// Any error, including failing to open the file, is discarded here.
void DownloadStore::reset_interrupted() const { (void)run_once(database_file_, kResetInterrupted, {}); }

Expected<std::int64_t> DownloadStore::insert_record(const DownloadRecord& record) const {
  auto connection = connect(database_file_);
  if (!connection) return std::move(connection).take_error();
  auto statement = prepare_bound(*connection, kInsertRecord,
                                 {record.url, record.filename, record.path, as_stored_size(record.total_size),
                                  as_stored_size(record.downloaded_size), record.status});
  if (!statement) return std::move(statement).take_error();
  if (auto inserted = statement->run(); !inserted) return std::move(inserted).take_error();
  // The rowid is read on the same connection that ran the insert, so it is this insert's id.
  return connection->last_insert_rowid();
}

Expected<DownloadRecord> DownloadStore::get_record(std::int64_t id) const {
  auto connection = connect(database_file_);
  if (!connection) return std::move(connection).take_error();
  auto statement = prepare_bound(*connection, kGetRecord, {id});
  if (!statement) return std::move(statement).take_error();
  auto row = statement->step();
  if (!row) return std::move(row).take_error();
  // A missing id is reported as an error, not as an empty result.
  if (!*row) return fail(kNoRows);
  return read_record(*statement);
}

Expected<std::vector<DownloadRecord>> DownloadStore::list_records() const {
  auto connection = connect(database_file_);
  if (!connection) return std::move(connection).take_error();
  auto statement = prepare_bound(*connection, kListRecords, {});
  if (!statement) return std::move(statement).take_error();
  std::vector<DownloadRecord> records;
  // step reports false after the last row, which ends the loop; one unreadable row fails the whole
  // list.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return records;
    auto record = read_record(*statement);
    if (!record) return std::move(record).take_error();
    records.push_back(std::move(*record));
  }
}

Expected<void> DownloadStore::delete_record(std::int64_t id) const {
  return run_once(database_file_, kDeleteRecord, {id});
}

Expected<void> DownloadStore::set_status(std::int64_t id, const std::string& status) const {
  return run_once(database_file_, kSetStatus, {status, id});
}

Expected<void> DownloadStore::set_total_size(std::int64_t id, std::uint64_t size) const {
  return run_once(database_file_, kSetTotalSize, {as_stored_size(size), id});
}

Expected<void> DownloadStore::set_downloaded_size(std::int64_t id, std::uint64_t size) const {
  return run_once(database_file_, kSetDownloadedSize, {as_stored_size(size), id});
}

Expected<void> DownloadStore::set_file(std::int64_t id, const std::string& filename, const std::string& path) const {
  return run_once(database_file_, kSetFile, {filename, path, id});
}

Expected<void> DownloadStore::set_validator(std::int64_t id, const std::string& validator) const {
  return run_once(database_file_, kSetValidator, {validator, id});
}

Expected<std::optional<std::string>> DownloadStore::get_validator(std::int64_t id) const {
  auto connection = connect(database_file_);
  if (!connection) return std::move(connection).take_error();
  auto statement = prepare_bound(*connection, kGetValidator, {id});
  if (!statement) return std::move(statement).take_error();
  auto row = statement->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return fail(kNoRows);
  auto value = statement->column_text(0);
  if (!value) return std::move(value).take_error();
  // An empty text covers both NULL and '', so each becomes none.
  if (value->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*value));
}

Expected<void> DownloadStore::set_replaces(std::int64_t id) const {
  return run_once(database_file_, kSetReplaces, {id});
}

Expected<DownloadStore::ResumeFacts> DownloadStore::get_resume_facts(std::int64_t id) const {
  auto connection = connect(database_file_);
  if (!connection) return std::move(connection).take_error();
  auto statement = prepare_bound(*connection, kGetResumeFacts, {id});
  if (!statement) return std::move(statement).take_error();
  auto row = statement->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return fail(kNoRows);
  // All three columns are read before any check, and the first failure in column order is the one
  // returned.
  auto answered = statement->column_int64(0);
  auto validator = statement->column_text(1);
  auto replaces = statement->column_int64(2);
  if (!answered) return std::move(answered).take_error();
  if (!validator) return std::move(validator).take_error();
  if (!replaces) return std::move(replaces).take_error();
  ResumeFacts facts;
  facts.answered = *answered != 0;
  // An empty validator becomes none even when answered is true.
  if (!validator->empty()) facts.validator = std::move(*validator);
  facts.replaces = *replaces != 0;
  return facts;
}

Expected<void> DownloadStore::update_together(const std::function<void(const RowUpdates&)>& updates) const {
  auto connection = connect(database_file_);
  if (!connection) return std::move(connection).take_error();
  // IMMEDIATE takes the write lock now, so the commit cannot meet a writer
  // that started later.
  if (auto begun = connection->execute("BEGIN IMMEDIATE"); !begun) return begun;
  TransactionUpdates in_transaction(*connection);
  // The callback returns nothing; success is judged only by whether TransactionUpdates recorded a
  // failure.
  updates(in_transaction);
  if (!in_transaction.first_failure()) {
    auto committed = connection->execute("COMMIT");
    if (committed) return {};
    (void)connection->execute("ROLLBACK");
    return committed;
  }
  (void)connection->execute("ROLLBACK");  // may find none: SQLite rolls back itself after some errors
  return fail(*in_transaction.first_failure());
}

Expected<void> DownloadStore::set_status_of(const std::vector<std::int64_t>& ids, const std::string& status) const {
  // An empty list succeeds without opening the database.
  if (ids.empty()) return {};
  return update_together([&](const RowUpdates& rows) {
    for (std::int64_t id : ids) {
      // Stops at the first failure, since every later call would return that same error anyway. An
      // UPDATE of an id without a row changes nothing and succeeds, so such ids are passed over.
      if (!rows.set_status(id, status)) return;
    }
  });
}

std::optional<std::int64_t> DownloadStore::find_downloading(const std::string& url) const {
  auto connection = connect(database_file_);
  // Every failure along the way becomes nullopt, indistinguishable from "no such row".
  if (!connection) return std::nullopt;
  auto statement = prepare_bound(*connection, kFindDownloading, {url});
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto id = statement->column_int64(0);
  if (!id) return std::nullopt;
  return *id;
}

Expected<std::optional<std::string>> DownloadStore::get_config(const std::string& key) const {
  auto connection = connect(database_file_);
  if (!connection) return std::move(connection).take_error();
  auto statement = prepare_bound(*connection, kGetConfig, {key});
  if (!statement) return std::move(statement).take_error();
  auto row = statement->step();
  if (!row) return std::move(row).take_error();
  // A missing key is an empty optional, not an error, unlike get_validator's missing row.
  if (!*row) return std::optional<std::string>();
  auto value = statement->column_text(0);
  if (!value) return std::move(value).take_error();
  return std::optional<std::string>(std::move(*value));
}

Expected<void> DownloadStore::set_config(const std::string& key, const std::string& value) const {
  // Writing an existing key replaces its value.
  return run_once(database_file_, kSetConfig, {key, value});
}

}  // namespace korvalinde
