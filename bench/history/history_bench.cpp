// Measures get_history over a large history: the listing, the check of every
// file on disk and the JSON the page receives, side by side with the bare
// listing of the same rows.
//
//   history_bench [rows] [runs]      (defaults: 10000 rows, 15 runs)
//
// Every row points at a file that exists, as after a long use of the program.
// A last pass removes the files of a tenth of the rows and measures the one
// history read that marks them "文件已删除" (one transaction for all).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/download_store.h"
#include "database/sqlite.h"
#include "download/download_manager.h"
#include "null_shell.h"

namespace korvalinde {
namespace {

using Clock = std::chrono::steady_clock;

using SilentShell = NullShell;

class BenchPlatform : public Platform {
 public:
  explicit BenchPlatform(std::filesystem::path root) : root_(std::move(root)) {}
  Expected<std::filesystem::path> roaming_data_dir() override { return root_ / "roaming"; }
  Expected<std::filesystem::path> local_data_dir() override { return root_ / "local"; }
  Expected<std::filesystem::path> downloads_dir() override { return root_ / "Downloads"; }
  void reveal_in_file_manager(const std::string&) override {}
  void open_with_default_app(const std::string&) override {}
  [[noreturn]] void restart_process() override { std::exit(0); }

 private:
  std::filesystem::path root_;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The same statement on the bare C interface, reading every column's bytes:
// the floor that SQLite itself sets.
double bare_query_ms(const std::filesystem::path& database) {
  auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, url, filename, path, total_size, downloaded_size, status, created_at FROM downloads "
                     "ORDER BY created_at DESC",
                     -1, &statement, nullptr);
  volatile std::size_t bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int column = 0; column < 8; ++column) bytes = bytes + sqlite3_column_bytes(statement, column);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ms_since(start);
}

// Rows in one transaction: filling the history is not what is measured.
bool fill(const std::filesystem::path& database, const std::filesystem::path& folder, int rows) {
  auto connection = sqlite::Connection::open(database, kBusyTimeoutMs);
  if (!connection || !connection->execute("BEGIN")) return false;
  for (int i = 0; i < rows; ++i) {
    auto file =
        folder / ("Workshop item number " + std::to_string(i) + "_" + std::to_string(3000000000LL + i) + ".vpk");
    std::ofstream(file) << 'x';
    auto insert = connection->prepare(
        "INSERT INTO downloads (url, filename, path, total_size, downloaded_size, status, created_at) "
        "VALUES (?1, ?2, ?3, 1, 1, '已完成', datetime('now', ?4))");
    if (!insert) return false;
    std::string url = "https://files.example.invalid/items/" + std::to_string(i) + "/file.vpk?token=abcdef";
    std::string offset = "-" + std::to_string(i) + " seconds";
    if (!insert->bind(1, url) || !insert->bind(2, file.filename().string()) || !insert->bind(3, file.string()) ||
        !insert->bind(4, offset) || !insert->run()) {
      return false;
    }
  }
  return connection->execute("COMMIT").has_value();
}

int run(int rows, int runs) {
  auto root = std::filesystem::temp_directory_path() / ("history-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "Downloads");
  SilentShell shell;
  BenchPlatform platform(root);
  auto manager = DownloadManager::create(shell, platform);
  if (!manager) return std::fprintf(stderr, "%s\n", manager.error().c_str()), 1;
  auto database = root / "roaming" / kDatabaseFileName;
  if (!fill(database, root / "Downloads", rows)) return std::fprintf(stderr, "could not fill the history\n"), 1;

  std::vector<double> history_ms;
  std::vector<double> listing_ms;
  std::vector<double> bare_ms;
  std::size_t json_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto records = (*manager)->history();
    Json list = Json::array();
    for (const auto& record : *records) list.push_back(record.to_json());
    history_ms.push_back(ms_since(start));
    json_bytes = list.dump().size();

    start = Clock::now();
    auto listed = DownloadStore(database).list_records();
    listing_ms.push_back(ms_since(start));
    if (!listed || listed->size() != static_cast<std::size_t>(rows)) return 1;
    bare_ms.push_back(bare_query_ms(database));
  }
  // The two other parts of the work, alone: the file checks and the JSON.
  auto listed = DownloadStore(database).list_records();
  auto start = Clock::now();
  std::size_t present = 0;
  for (const auto& record : *listed) present += std::filesystem::exists(record.path) ? 1 : 0;
  double checks = ms_since(start);
  start = Clock::now();
  Json list = Json::array();
  for (const auto& record : *listed) list.push_back(record.to_json());
  double json = ms_since(start);
  double history = median(history_ms);
  double listing = median(listing_ms);
  std::printf("get_history, %d rows, median of %d: %.1f ms (goal <= 50 ms); JSON %zu bytes\n", rows, runs, history,
              json_bytes);
  double bare = median(bare_ms);
  std::printf("list_records alone: %.1f ms; the statement on SQLite's C interface: %.1f ms\n", listing, bare);
  std::printf("alone: %zu file checks %.1f ms; the JSON of the list %.1f ms\n", present, checks, json);
  std::printf("ratios: get_history/list_records %.2f, list_records/bare statement %.2f\n", history / listing,
              listing / bare);

  int missing = rows / 10;
  auto records = DownloadStore(database).list_records();
  for (int i = 0; i < missing; ++i) std::filesystem::remove((*records)[static_cast<std::size_t>(i) * 10].path);
  start = Clock::now();
  auto marked = (*manager)->history();
  double marking = ms_since(start);
  std::printf("first get_history after %d files were removed: %.1f ms (%.2f ms per marked row; goal <= 100 ms)\n",
              missing, marking, (marking - history) / missing);
  manager->reset();
  std::filesystem::remove_all(root);
  return marked ? 0 : 1;
}

}  // namespace
}  // namespace korvalinde

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  return korvalinde::run(rows, runs);
}
