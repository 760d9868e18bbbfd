#pragma once
// Moves files from HTTP(S) addresses to disk. One networking thread drives
// every transfer through libcurl's multi interface, so hundreds of downloads
// run at once without a thread each. At most kMaxConnectionsPerHost of them
// talk to one host at a time; the others queue inside libcurl until a
// connection to their host is free.
//
// What one transfer does, in order:
//   1. One GET with the fixed User-Agent; a Referer when the address names the
//      file storage host. Only a resume (`resume`) continues a partial file:
//      "Range: bytes=N-" for its N bytes, with "If-Range" carrying the
//      validator seen when the download began. A fresh start always writes
//      from byte 0 and never into a file it did not make: a taken name is
//      replaced by writing "<name>.part" beside it and renaming that over it
//      once complete (ExistingFile::Replace), or gives way to a free name
//      "name (1).ext" (ExistingFile::PickFreeName; always for names that come
//      from the response). Redirects are followed (at most 10); there is no
//      time limit.
//   2. A status outside 200–299: "download-error" [id, "HTTP Error: 404 Not
//      Found"], row "失败". A request that cannot be sent: the client's text.
//   3. With `name_from_response`, the file is named from Content-Disposition
//      or the final address, cleaned by clean_file_name(); the row's filename
//      and path are set.
//   4. Row: total_size, then "下载中"; event "download-started".
//   5. The body is appended only when the server answers 206 for exactly the
//      requested offset up to the end of a file of the size the row knows;
//      a 206 that ends short or names another size fails. Any other 2xx
//      answer to a range request (the file changed: If-Range) starts the
//      file again from zero, truncating it. A fresh answer's validator (a
//      strong ETag, else Last-Modified) is stored with the row.
//   6. At most every 500 ms: the row's downloaded_size, then
//      "download-progress".
//   7. At the end: the file is closed (and a "<name>.part" renamed over the
//      file it replaces); row "已完成", total_size and downloaded_size = the
//      bytes on disk; event "download-finished". From the moment the end is
//      decided, a cancel no longer applies: the end is reported.
//   Failures while reading or writing the body: "download-error" with the
//   client's or the operating system's text, row "失败"; the partial file stays.
//
// Row updates and events of a transfer happen in that order, on the engine's
// own reporting thread; the networking thread never waits for the store.
// Row updates that the store refuses (another program holding the database
// locked beyond the busy timeout) are tried again about every second, in
// their order, before later updates of the same row; events do not wait.
// The reporting thread takes every report waiting at that moment: their row
// updates go to the store under one hold of the store lock — one transaction
// when there are several, so hundreds of transfers cost a commit or two
// rather than one each — and then their events go out in the same order.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/shell.h"
#include "database/download_store.h"

namespace korvalinde {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// Requests whose address contains this host name (anywhere, case-sensitive)
// carry the tools site's root address as Referer.
inline constexpr const char* kStorageHost = KORVALINDE_STORAGE_HOST;
inline constexpr const char* kSiteReferer = "https://" KORVALINDE_SITE_HOST "/";
inline constexpr int kProgressIntervalMs = 500;
inline constexpr long kMaxRedirects = 10;
// libcurl's default 16 KiB receive buffer costs far more CPU per byte; a
// large one pays off most for a few fast transfers. Once many run at once,
// new ones get a smaller buffer: it comes from the heap instead of a mapping
// of its own that must be unmapped again (costly in a threaded process), and
// hundreds of them take far less address space.
inline constexpr long kReceiveBufferBytes = 512L * 1024;
inline constexpr long kCrowdedReceiveBufferBytes = 96L * 1024;
inline constexpr std::size_t kCrowdedTransferCount = 8;
// Connections open to one host (name and port) at once. Transfers beyond them
// wait, their rows "等待中", until one of the host's connections is free.
inline constexpr long kMaxConnectionsPerHost = 8;

// What a fresh start does when its file name is taken.
enum class ExistingFile {
  PickFreeName,  // "name (1).ext", as browsers do
  Replace,       // write "<name>.part" beside it, rename it over the old file at the end
};

struct TransferRequest {
  std::int64_t id = 0;  // the row in the download store
  std::string url;      // exactly as the download was started with it
  // The file to write; with `name_from_response`, the folder it goes into.
  std::filesystem::path target;
  bool name_from_response = false;
  // A resume of this row: continue "<target>.part" when it exists (a
  // replacement under way), else the file at the target. Never with
  // `name_from_response`.
  bool resume = false;
  ExistingFile existing = ExistingFile::PickFreeName;  // fresh starts only
  // Resumes: the validator the row kept (sent as If-Range) and the row's total
  // size (0: unknown), which a 206 answer must match.
  std::optional<std::string> validator;
  std::uint64_t expected_total = 0;
};

// What cancel() found.
struct CancelOutcome {
  // false: the transfer had already ended or had decided its end (it was
  // complete, or failed); that end is reported as usual.
  bool cancelled = false;
  // The file the transfer chose when it is not the request's target (a name
  // from the response, a free name); it may exist on disk. The canceller
  // records it, since the transfer's own row update is dropped.
  std::optional<std::filesystem::path> chosen_target;
  // What the server's answer told, when the transfer had one: the row needs
  // it for a later resume (If-Range, the whole size), even though the
  // transfer's own update of the row may be dropped.
  std::optional<std::string> validator;
  std::uint64_t total = 0;
  explicit operator bool() const { return cancelled; }
};

enum class TransferOutcome { Completed, Failed };

// Identifies one started transfer; a later transfer of the same row id gets a
// different handle.
struct TransferHandle {
  std::uint64_t serial = 0;
  friend bool operator==(const TransferHandle&, const TransferHandle&) = default;
};

struct TransferEngineOptions {
  // Extra certificate authorities (PEM file) to trust; empty: the system's.
  // Tests use it for their own certificate; verification is never turned off.
  std::string ca_file;
  // A proxy for every transfer ("host:port"); empty: libcurl's own rules (the
  // environment). On Windows the platform supplies the system proxy here.
  std::string proxy;
  // Connections open to one host at once; 0 lifts the limit (benchmarks
  // compare with it lifted).
  long max_connections_per_host = kMaxConnectionsPerHost;
};

class TransferEngine {
 public:
  // Called once when a transfer ends by itself, after its last row update and
  // event; never for a cancelled transfer. Runs on the reporting thread and
  // must not call cancel() for its own handle while holding a lock that a
  // canceller holds.
  using EndedCallback = std::function<void(TransferHandle, TransferOutcome)>;

  // Throws std::system_error when its threads cannot be made.
  TransferEngine(Shell& shell, std::shared_ptr<SharedStore> store, TransferEngineOptions options = {});
  // Cancels every running transfer.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Starts the transfer at once; it reports through the store and the shell.
  TransferHandle start(TransferRequest request, EndedCallback on_ended = {});

  // Stops a transfer wherever it waits (for the answer, for body bytes even on
  // a stalled connection, or for the store lock). Returns without waiting for
  // the networking thread (a disk that stalls a write there must not stall
  // the caller); afterwards the transfer writes no row and emits no event (a
  // row update or emit already under way finishes first), and whatever it
  // would still report is dropped. A file write under way may still finish;
  // wait_stopped() waits until the file is closed. Not cancelled when the
  // transfer had already ended or decided its end. Safe to call with the
  // store lock held.
  CancelOutcome cancel(TransferHandle handle);
  // Waits until a cancelled transfer has left the networking thread and
  // closed its file. Hold no lock that commands take while calling it.
  void wait_stopped(TransferHandle handle);

  // How many transfers have been started and not yet ended or cancelled.
  std::size_t running_count() const;

 private:
  struct Transfer;
  using RowWork = std::function<void(const RowUpdates&)>;
  struct Event {
    const char* name = nullptr;
    Json payload;
  };
  // One step of a transfer's reporting: row updates, then an event.
  struct Report {
    std::shared_ptr<Transfer> transfer;
    RowWork rows;  // may be empty
    std::optional<Event> event;
    bool last = false;  // the transfer's final report: afterwards it has ended
    TransferOutcome outcome = TransferOutcome::Completed;
  };

  void network_loop();
  void run_network_commands();
  void read_finished_transfers();
  void begin_transfer(const std::shared_ptr<Transfer>& transfer);
  void complete(Transfer& transfer, int curl_result);
  void fail(Transfer& transfer, const std::string& message);
  void finish(Transfer& transfer);
  // The transfer's end is decided (complete or failed): a cancel that comes
  // later leaves it alone. false when it was cancelled first.
  bool claim_end(Transfer& transfer);
  void end_on_network(Transfer& transfer);
  void reporting_loop();
  std::vector<Report> take_waiting_reports();
  // Row work of a report, and how often storing it failed.
  struct RowsToStore {
    std::shared_ptr<Transfer> transfer;
    RowWork rows;
    int failures = 0;
  };
  void store_rows(const std::vector<Report>& reports);
  // Runs the work in order; with `unstored`, work that failed (and the later
  // work of the same row, which must not overtake it) goes there to be tried
  // again.
  void run_row_work(const std::vector<RowsToStore>& work, const RowUpdates& rows, std::vector<RowsToStore>* unstored);
  void emit_events(const std::vector<Report>& reports);
  void end_reported_transfers(std::unique_lock<std::mutex>& lock, std::vector<Report>& reports);
  // A step is one report's row updates or its emit; a canceller waits for a
  // step of its transfer under way, and no step of a cancelled transfer runs.
  bool enter_step(const Transfer& transfer);
  void leave_step();
  // Queues a report unless the transfer was cancelled.
  void post(Transfer& transfer, RowWork rows, std::optional<Event> event);
  void post_last(Transfer& transfer, TransferOutcome outcome);
  void queue_report(Transfer& transfer, Report report);

  // Steps of one transfer, run on the networking thread.
  friend struct TransferSteps;

  Shell& shell_;
  std::shared_ptr<SharedStore> store_;
  TransferEngineOptions options_;
  bool trust_from_one_file_;  // certificate authorities from a bundle file only
  void* share_ = nullptr;
  void* multi_ = nullptr;  // CURLM*, touched by the networking thread (wakeups from anywhere)

  mutable std::mutex mutex_;
  std::condition_variable changed_;                               // a transfer left the network or a report step ended
  std::condition_variable reports_waiting_;                       // wakes the reporting thread
  std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;  // started, not yet ended
  std::deque<std::shared_ptr<Transfer>> to_begin_;
  std::deque<std::shared_ptr<Transfer>> to_cancel_;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> cancelling_;  // cancelled, not yet off the network
  std::map<std::uint64_t, std::shared_ptr<Transfer>> on_network_;  // networking thread only
  std::deque<Report> reports_;
  // Reporting thread only: row work that the store refused (a database locked
  // by another program), tried again before newer work.
  std::vector<RowsToStore> unstored_;
  // The transfer whose report step ran last, and whether that step is under
  // way (a canceller waits for it) rather than the reporting thread waiting
  // for the store lock or committing (a canceller need not wait for that).
  const Transfer* reporting_ = nullptr;
  bool reporting_active_ = false;
  std::uint64_t next_serial_ = 1;
  std::size_t on_network_count_ = 0;  // started and not yet off the network
  bool stopping_ = false;

  std::thread network_thread_;
  std::thread reporting_thread_;
};

}  // namespace korvalinde
