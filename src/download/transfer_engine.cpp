#include "download/transfer_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "download/download_events.h"
#include "download/file_naming.h"
#include "download/http_status.h"
#include "platform/file.h"

namespace korvalinde {
namespace {

using Clock = std::chrono::steady_clock;

// How long the networking thread sleeps when nothing happens; a wakeup
// (start, cancel, stop) cuts it short.
constexpr int kIdlePollMs = 1000;
// Reports stored and sent at one go, at most: bounds how long the store lock
// is held for them.
constexpr std::size_t kMaxReportsAtOnce = 256;
// How long the reporting thread gathers reports while many transfers report
// at once; a delay of events that nobody sees, for far fewer commits.
constexpr auto kGatherWhenBusy = std::chrono::milliseconds(20);

CURLM* as_multi(void* multi) { return static_cast<CURLM*>(multi); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_header_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "bytes 1048576-2097151/2097152" starts at 1048576.
bool range_starts_at(const std::optional<std::string>& content_range, std::uint64_t offset) {
  if (!content_range) return false;
  std::string_view value = trim_header_space(*content_range);
  constexpr std::string_view kUnit = "bytes";
  if (value.size() < kUnit.size() || !equals_ignoring_case(value.substr(0, kUnit.size()), kUnit)) return false;
  value = trim_header_space(value.substr(kUnit.size()));
  auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  std::uint64_t start = 0;
  for (char digit : value.substr(0, dash)) {
    if (digit < '0' || digit > '9') return false;
    start = start * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return start == offset;
}

// Bytes per second over an interval, without the fraction; saturates at both ends.
std::uint64_t bytes_per_second(std::uint64_t bytes, Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return 0;
  double rate = static_cast<double>(bytes) / seconds;
  if (!(rate > 0)) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

// True when the certificate authorities are a bundle file: the one given, or
// libcurl's built-in bundle (its certificate folder, if any, holds the same
// certificates one per file).
bool trust_comes_from_one_file(const TransferEngineOptions& options) {
  if (!options.ca_file.empty()) return true;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->cainfo != nullptr && info->cainfo[0] != '\0';
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <class Work>
void run_guarded(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    // A failed report (out of memory, say) must not take the thread down.
  }
}

}  // namespace

struct TransferEngine::Transfer {
  std::uint64_t serial = 0;
  TransferRequest request;
  EndedCallback on_ended;
  TransferEngine* engine = nullptr;

  // Guarded by the engine's mutex.
  bool cancelled = false;
  bool off_network = false;  // handle removed from the multi, file closed

  // Networking thread only.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::filesystem::path target;
  std::string filename;
  std::string path_text;
  std::uint64_t resume_offset = 0;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t last_reported_bytes = 0;
  Clock::time_point last_report;
  std::optional<File> file;
  bool answered = false;               // the final response has been accepted or refused
  std::optional<std::string> failure;  // our own reason for stopping, reported at the end
  // Headers of the response being read; every new status line (a redirect
  // hop, an interim answer) starts them afresh.
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_range;
  bool has_location = false;
};

// The steps of one transfer that run inside libcurl's callbacks.
struct TransferSteps {
  using Transfer = TransferEngine::Transfer;
  using Event = TransferEngine::Event;

  static size_t on_header(char* buffer, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    size_t length = size * count;
    bool keep_going = true;
    run_guarded([&] { keep_going = read_header_line(transfer, std::string_view(buffer, length)); });
    return keep_going ? length : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    size_t length = size * count;
    bool keep_going = false;
    run_guarded([&] { keep_going = write_body(transfer, std::string_view(data, length)); });
    return keep_going ? length : 0;
  }

  static bool read_header_line(Transfer& transfer, std::string_view line) {
    if (line.starts_with("HTTP/")) {
      transfer.content_disposition.reset();
      transfer.content_range.reset();
      transfer.has_location = false;
      return true;
    }
    if (trim_header_space(line).empty()) return end_of_headers(transfer);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = line.substr(0, colon);
    std::string value(trim_header_space(line.substr(colon + 1)));
    if (equals_ignoring_case(name, "Content-Disposition") && !transfer.content_disposition) {
      transfer.content_disposition = std::move(value);
    } else if (equals_ignoring_case(name, "Content-Range") && !transfer.content_range) {
      transfer.content_range = std::move(value);
    } else if (equals_ignoring_case(name, "Location")) {
      transfer.has_location = true;
    }
    return true;
  }

  static bool end_of_headers(Transfer& transfer) {
    if (transfer.answered) return true;
    long code = response_code(transfer);
    if (code >= 100 && code < 200) return true;                           // interim answer
    if (code >= 300 && code < 400 && transfer.has_location) return true;  // libcurl follows it
    return answer(transfer);
  }

  static long response_code(Transfer& transfer) {
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Accepts or refuses the final response. false stops the transfer with
  // `failure` set.
  static bool answer(Transfer& transfer) {
    transfer.answered = true;
    long code = response_code(transfer);
    if (code < 200 || code > 299) {
      transfer.failure = http_error_text(code);
      return false;
    }
    if (transfer.resume_offset > 0) {
      if (code != 206) {
        // The whole file from its first byte: write it again from zero.
        transfer.resume_offset = 0;
      } else if (!range_starts_at(transfer.content_range, transfer.resume_offset)) {
        transfer.failure =
            "The server sent a range that does not start at byte " + std::to_string(transfer.resume_offset);
        return false;
      }
    }
    if (transfer.request.name_from_response) name_from_response(transfer);
    record_start(transfer);
    return open_file(transfer);
  }

  static void name_from_response(Transfer& transfer) {
    char* final_url = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &final_url);
    std::string name = clean_file_name(
        response_file_name(transfer.content_disposition, final_url != nullptr ? final_url : transfer.request.url));
    transfer.target = transfer.request.target / path_from_utf8(name);
    transfer.filename = name;
    transfer.path_text = path_to_utf8(transfer.target);
    transfer.engine->post(
        transfer,
        [id = transfer.request.id, name, path = transfer.path_text](const RowUpdates& rows) {
          (void)rows.set_file(id, name, path);
        },
        std::nullopt);
  }

  static void record_start(Transfer& transfer) {
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    transfer.total = (announced > 0 ? static_cast<std::uint64_t>(announced) : 0) + transfer.resume_offset;
    DownloadProgress started{transfer.request.id, transfer.total,     transfer.resume_offset, status::kDownloading,
                             transfer.filename,   transfer.path_text, transfer.request.url,   0};
    transfer.engine->post(
        transfer,
        [id = started.id, total = started.total](const RowUpdates& rows) {
          (void)rows.set_total_size(id, total);
          (void)rows.set_status(id, status::kDownloading);
        },
        Event{event::kDownloadStarted, started.to_json()});
  }

  static bool open_file(Transfer& transfer) {
    // O_APPEND (or its equivalent) writes at the end whatever else moves the position.
    auto mode = transfer.resume_offset > 0 ? File::Mode::CreateAppend : File::Mode::CreateTruncate;
    auto file = File::open(transfer.target, mode);
    if (!file) {
      transfer.failure = file.error();
      return false;
    }
    transfer.file.emplace(std::move(*file));
    transfer.downloaded = transfer.resume_offset;
    transfer.last_reported_bytes = transfer.downloaded;
    transfer.last_report = Clock::now();
    return true;
  }

  static bool write_body(Transfer& transfer, std::string_view chunk) {
    if (!transfer.answered && !answer(transfer)) return false;
    if (!transfer.file) return false;
    auto written = transfer.file->write_all(std::as_bytes(std::span(chunk.data(), chunk.size())));
    if (!written) {
      transfer.failure = written.error();
      return false;
    }
    transfer.downloaded += chunk.size();
    report_progress_when_due(transfer);
    return true;
  }

  static void report_progress_when_due(Transfer& transfer) {
    auto now = Clock::now();
    auto elapsed = std::max(now - transfer.last_report, Clock::duration::zero());
    if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() < kProgressIntervalMs) return;
    DownloadProgress progress{
        transfer.request.id, transfer.total,
        transfer.downloaded, status::kDownloading,
        std::nullopt,        std::nullopt,
        std::nullopt,        bytes_per_second(transfer.downloaded - transfer.last_reported_bytes, elapsed)};
    transfer.engine->post(
        transfer,
        [id = progress.id, downloaded = progress.downloaded](const RowUpdates& rows) {
          (void)rows.set_downloaded_size(id, downloaded);
        },
        Event{event::kDownloadProgress, progress.to_json()});
    transfer.last_report = now;
    transfer.last_reported_bytes = transfer.downloaded;
  }

  static bool configure(TransferEngine& engine, Transfer& transfer) {
    const TransferRequest& request = transfer.request;
    CURL* easy = transfer.easy;
    if (request.url.find(kStorageHost) != std::string::npos) {
      transfer.headers = curl_slist_append(transfer.headers, (std::string("Referer: ") + kSiteReferer).c_str());
    }
    if (transfer.resume_offset > 0) {
      auto range = "Range: bytes=" + std::to_string(transfer.resume_offset) + "-";
      transfer.headers = curl_slist_append(transfer.headers, range.c_str());
    }
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    long buffer_bytes =
        engine.on_network_.size() > kCrowdedTransferCount ? kCrowdedReceiveBufferBytes : kReceiveBufferBytes;
    ok &= curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, buffer_bytes) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // A proxy's answer to CONNECT must not pass for the server's answer.
    ok &= curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferSteps::on_header) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferSteps::on_body) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_SHARE, engine.share_) == CURLE_OK;
    if (request.url.starts_with("https://")) {
      // Transfers to a host whose first connection is still in its TLS
      // handshake wait for it: over HTTP/2 they then share it, and over
      // HTTP/1.1 they open their own with its TLS session (a much cheaper
      // handshake). Plain HTTP learns the protocol only from the first answer,
      // and one answer that never comes must not hold up the others.
      ok &= curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L) == CURLE_OK;
    }
    if (!engine.options_.ca_file.empty()) {
      ok &= curl_easy_setopt(easy, CURLOPT_CAINFO, engine.options_.ca_file.c_str()) == CURLE_OK;
    }
    if (engine.trust_from_one_file_) {
      // libcurl reuses a parsed certificate store across connections only
      // when no certificate folder is searched as well; without this every
      // connection parses the whole bundle again.
      ok &= curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!engine.options_.proxy.empty()) {
      ok &= curl_easy_setopt(easy, CURLOPT_PROXY, engine.options_.proxy.c_str()) == CURLE_OK;
    }
    return ok;
  }
};

TransferEngine::TransferEngine(Shell& shell, std::shared_ptr<SharedStore> store, TransferEngineOptions options)
    : shell_(shell),
      store_(std::move(store)),
      options_(std::move(options)),
      trust_from_one_file_(trust_comes_from_one_file(options_)) {
  init_curl_once();
  multi_ = curl_multi_init();
  // TLS sessions pass between the engine's transfers. Only the networking
  // thread uses the share, so it needs no lock callbacks.
  share_ = curl_share_init();
  curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  network_thread_ = std::thread([this] { network_loop(); });
  reporting_thread_ = std::thread([this] { reporting_loop(); });
}

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [serial, transfer] : transfers_) transfer->cancelled = true;
    transfers_.clear();
    reports_.clear();
    stopping_ = true;
    changed_.notify_all();
    reports_waiting_.notify_all();
    curl_multi_wakeup(as_multi(multi_));
  }
  network_thread_.join();
  reporting_thread_.join();
  curl_multi_cleanup(as_multi(multi_));
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

TransferHandle TransferEngine::start(TransferRequest request, EndedCallback on_ended) {
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->on_ended = std::move(on_ended);
  transfer->engine = this;
  std::lock_guard lock(mutex_);
  transfer->serial = next_serial_++;
  ++on_network_count_;
  transfers_.emplace(transfer->serial, transfer);
  to_begin_.push_back(transfer);
  curl_multi_wakeup(as_multi(multi_));
  return TransferHandle{transfer->serial};
}

bool TransferEngine::cancel(TransferHandle handle) {
  std::unique_lock lock(mutex_);
  auto found = transfers_.find(handle.serial);
  if (found == transfers_.end()) return false;
  std::shared_ptr<Transfer> transfer = found->second;
  transfer->cancelled = true;
  transfers_.erase(found);
  std::erase_if(reports_, [&](const Report& report) { return report.transfer == transfer; });
  if (!transfer->off_network) {
    to_cancel_.push_back(transfer);
    curl_multi_wakeup(as_multi(multi_));
  }
  changed_.wait(lock, [&] { return transfer->off_network && !(reporting_ == transfer.get() && reporting_active_); });
  return true;
}

std::size_t TransferEngine::running_count() const {
  std::lock_guard lock(mutex_);
  return transfers_.size();
}

void TransferEngine::network_loop() {
  for (;;) {
    run_network_commands();
    int running = 0;
    curl_multi_perform(as_multi(multi_), &running);
    read_finished_transfers();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    curl_multi_poll(as_multi(multi_), nullptr, 0, kIdlePollMs, nullptr);
  }
  run_network_commands();
  while (!on_network_.empty()) end_on_network(*on_network_.begin()->second);
}

void TransferEngine::run_network_commands() {
  std::deque<std::shared_ptr<Transfer>> to_begin;
  std::deque<std::shared_ptr<Transfer>> to_cancel;
  {
    std::lock_guard lock(mutex_);
    std::swap(to_begin, to_begin_);
    std::swap(to_cancel, to_cancel_);
  }
  for (auto& transfer : to_begin) begin_transfer(transfer);
  for (auto& transfer : to_cancel) end_on_network(*transfer);
}

void TransferEngine::begin_transfer(const std::shared_ptr<Transfer>& transfer) {
  const TransferRequest& request = transfer->request;
  transfer->target = request.target;
  transfer->filename = file_name_text(request.target);
  transfer->path_text = path_to_utf8(request.target);
  if (!request.name_from_response) {
    std::error_code unreadable;  // an unreadable length counts as no partial file
    auto length = std::filesystem::file_size(request.target, unreadable);
    if (!unreadable && length > 0) transfer->resume_offset = length;
  }
  on_network_.emplace(transfer->serial, transfer);
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    fail(*transfer, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    end_on_network(*transfer);
    return;
  }
  if (!TransferSteps::configure(*this, *transfer)) {
    fail(*transfer, transfer->error_buffer[0] != '\0' ? transfer->error_buffer : curl_easy_strerror(CURLE_FAILED_INIT));
    end_on_network(*transfer);
    return;
  }
  if (CURLMcode added = curl_multi_add_handle(as_multi(multi_), transfer->easy); added != CURLM_OK) {
    fail(*transfer, curl_multi_strerror(added));
    end_on_network(*transfer);
  }
}

void TransferEngine::read_finished_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(as_multi(multi_), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    CURLcode result = message->data.result;
    complete(*transfer, result);
    end_on_network(*transfer);
  }
}

void TransferEngine::complete(Transfer& transfer, int curl_result) {
  if (transfer.failure) return fail(transfer, *transfer.failure);
  if (curl_result != CURLE_OK) {
    const char* text = transfer.error_buffer[0] != '\0' ? transfer.error_buffer
                                                        : curl_easy_strerror(static_cast<CURLcode>(curl_result));
    return fail(transfer, text);
  }
  // An empty body never reached the write step: the answer is judged here.
  if (!transfer.answered && !TransferSteps::answer(transfer)) return fail(transfer, *transfer.failure);
  finish(transfer);
}

void TransferEngine::fail(Transfer& transfer, const std::string& message) {
  transfer.file.reset();  // the partial file stays on disk
  std::int64_t id = transfer.request.id;
  post(
      transfer, [id](const RowUpdates& rows) { (void)rows.set_status(id, status::kFailed); },
      Event{event::kDownloadError, download_error_payload(id, message)});
  post_last(transfer, TransferOutcome::Failed);
}

void TransferEngine::finish(Transfer& transfer) {
  // Closed before anyone hears of the end, so the finished file is complete.
  if (auto closed = transfer.file->close(); !closed) return fail(transfer, closed.error());
  transfer.file.reset();
  DownloadProgress finished{transfer.request.id, transfer.downloaded, transfer.downloaded,  status::kCompleted,
                            std::nullopt,        std::nullopt,        transfer.request.url, 0};
  post(
      transfer,
      [id = finished.id, size = finished.downloaded](const RowUpdates& rows) {
        (void)rows.set_status(id, status::kCompleted);
        (void)rows.set_total_size(id, size);
        (void)rows.set_downloaded_size(id, size);
      },
      Event{event::kDownloadFinished, finished.to_json()});
  post_last(transfer, TransferOutcome::Completed);
}

void TransferEngine::end_on_network(Transfer& transfer) {
  if (transfer.easy != nullptr) {
    curl_multi_remove_handle(as_multi(multi_), transfer.easy);
    curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
  }
  curl_slist_free_all(transfer.headers);
  transfer.headers = nullptr;
  transfer.file.reset();
  auto keep_alive = on_network_.extract(transfer.serial);  // the last owner may be this entry
  std::lock_guard lock(mutex_);
  if (transfer.off_network) return;  // a cancel that came after the end
  transfer.off_network = true;
  changed_.notify_all();
  // With no transfer left on the network every report is queued: no reason
  // to go on gathering.
  if (--on_network_count_ == 0) reports_waiting_.notify_one();
}

void TransferEngine::post(Transfer& transfer, RowWork rows, std::optional<Event> event) {
  queue_report(transfer, Report{nullptr, std::move(rows), std::move(event)});
}

void TransferEngine::post_last(Transfer& transfer, TransferOutcome outcome) {
  queue_report(transfer, Report{nullptr, {}, std::nullopt, true, outcome});
}

void TransferEngine::queue_report(Transfer& transfer, Report report) {
  std::lock_guard lock(mutex_);
  if (transfer.cancelled) return;
  report.transfer = on_network_.at(transfer.serial);
  reports_.push_back(std::move(report));
  // The reporting thread needs waking only for the first report and for a
  // full round; while it gathers, more reports only lengthen the queue.
  if (reports_.size() == 1 || reports_.size() == kMaxReportsAtOnce) reports_waiting_.notify_one();
}

void TransferEngine::reporting_loop() {
  std::unique_lock lock(mutex_);
  bool busy = false;
  for (;;) {
    reports_waiting_.wait(lock, [&] { return !reports_.empty() || stopping_; });
    if (reports_.empty()) return;
    if (busy) {
      // Several transfers are reporting: gather a little longer, so that one
      // commit carries many of them.
      reports_waiting_.wait_for(lock, kGatherWhenBusy, [&] {
        return reports_.size() >= kMaxReportsAtOnce || on_network_count_ == 0 || stopping_;
      });
    }
    std::vector<Report> reports = take_waiting_reports();
    busy = reports.size() > 1;
    lock.unlock();
    store_rows(reports);
    emit_events(reports);
    lock.lock();
    end_reported_transfers(lock, reports);
  }
}

std::vector<TransferEngine::Report> TransferEngine::take_waiting_reports() {
  std::size_t count = std::min(reports_.size(), kMaxReportsAtOnce);
  std::vector<Report> taken(std::make_move_iterator(reports_.begin()),
                            std::make_move_iterator(reports_.begin() + static_cast<std::ptrdiff_t>(count)));
  reports_.erase(reports_.begin(), reports_.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

void TransferEngine::store_rows(const std::vector<Report>& reports) {
  auto with_rows = std::count_if(reports.begin(), reports.end(), [](const Report& report) { return !!report.rows; });
  if (with_rows == 0) return;
  store_->with_lock([&](const DownloadStore& store) {
    if (with_rows > 1) {
      auto stored = store.update_together([&](const RowUpdates& rows) { run_row_work(reports, rows); });
      if (stored) return;
    }
    // One update per connection; also the second try of a failed transaction,
    // which stored nothing (the updates set values, so running them again is safe).
    run_row_work(reports, store);
  });
}

void TransferEngine::run_row_work(const std::vector<Report>& reports, const RowUpdates& rows) {
  for (const Report& report : reports) {
    if (!report.rows || !enter_step(*report.transfer)) continue;
    run_guarded([&] { report.rows(rows); });
    leave_step();
  }
}

void TransferEngine::emit_events(const std::vector<Report>& reports) {
  for (const Report& report : reports) {
    if (!report.event || !enter_step(*report.transfer)) continue;
    run_guarded([&] { (void)shell_.emit_all(report.event->name, report.event->payload); });
    leave_step();
  }
}

void TransferEngine::end_reported_transfers(std::unique_lock<std::mutex>& lock, std::vector<Report>& reports) {
  for (Report& report : reports) {
    if (!report.last || report.transfer->cancelled) continue;
    EndedCallback on_ended = std::move(report.transfer->on_ended);
    std::uint64_t serial = report.transfer->serial;
    transfers_.erase(serial);
    changed_.notify_all();
    if (!on_ended) continue;
    lock.unlock();
    run_guarded([&] { on_ended(TransferHandle{serial}, report.outcome); });
    lock.lock();
  }
}

bool TransferEngine::enter_step(const Transfer& transfer) {
  std::lock_guard lock(mutex_);
  reporting_ = &transfer;
  reporting_active_ = !transfer.cancelled;
  return reporting_active_;
}

void TransferEngine::leave_step() {
  std::lock_guard lock(mutex_);
  reporting_ = nullptr;
  reporting_active_ = false;
  changed_.notify_all();
}

}  // namespace korvalinde
