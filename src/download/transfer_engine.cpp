// The engine itself: starting and cancelling transfers, and the networking
// thread that drives them all through libcurl's multi interface.
#include "download/transfer_engine.h"

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "download/download_events.h"
#include "download/file_naming.h"
#include "download/transfer_internal.h"
#include "platform/platform.h"

namespace korvalinde {
namespace {

// How long the networking thread sleeps when nothing happens; a wakeup
// (start, cancel, stop) cuts it short.
constexpr int kIdlePollMs = 1000;

CURLM* as_multi(void* multi) { return static_cast<CURLM*>(multi); }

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

}  // namespace

TransferEngine::TransferEngine(Shell& shell, std::shared_ptr<SharedStore> store, TransferEngineOptions options)
    : shell_(shell),
      store_(std::move(store)),
      options_(std::move(options)),
      trust_from_one_file_(trust_comes_from_one_file(options_)) {
  init_curl_once();
  multi_ = curl_multi_init();
  curl_multi_setopt(as_multi(multi_), CURLMOPT_MAX_HOST_CONNECTIONS, options_.max_connections_per_host);
  // TLS sessions pass between the engine's transfers. Only the networking
  // thread uses the share, so it needs no lock callbacks.
  share_ = curl_share_init();
  curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  try {
    network_thread_ = std::thread([this] { network_loop(); });
    reporting_thread_ = std::thread([this] { reporting_loop(); });
  } catch (const std::system_error&) {
    // No engine without both threads: stop the one that may run, then let go.
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      curl_multi_wakeup(as_multi(multi_));
    }
    if (network_thread_.joinable()) network_thread_.join();
    curl_multi_cleanup(as_multi(multi_));
    curl_share_cleanup(static_cast<CURLSH*>(share_));
    throw;
  }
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

CancelOutcome TransferEngine::cancel(TransferHandle handle) {
  std::unique_lock lock(mutex_);
  auto found = transfers_.find(handle.serial);
  if (found == transfers_.end()) return {};
  std::shared_ptr<Transfer> transfer = found->second;
  if (transfer->ending) return {};  // complete or failed already: that end stands
  transfer->cancelled = true;
  transfers_.erase(found);
  std::erase_if(reports_, [&](const Report& report) { return report.transfer == transfer; });
  if (!transfer->off_network) {
    // The networking thread drops it at its next turn; it may be stuck in a
    // write to a stalled disk, so nobody waits for that here.
    to_cancel_.push_back(transfer);
    cancelling_.emplace(transfer->serial, transfer);
    curl_multi_wakeup(as_multi(multi_));
  }
  // A report step under way runs on the reporting thread, never on a disk write.
  changed_.wait(lock, [&] { return !(reporting_ == transfer.get() && reporting_active_); });
  return CancelOutcome{true, transfer->chosen_target, transfer->validator, transfer->answered_total};
}

void TransferEngine::wait_stopped(TransferHandle handle) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cancelling_.count(handle.serial) == 0 || stopping_; });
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
  // Cancels first: a resume of a paused row must find its file closed.
  for (auto& transfer : to_cancel) end_on_network(*transfer);
  for (auto& transfer : to_begin) begin_transfer(transfer);
}

void TransferEngine::begin_transfer(const std::shared_ptr<Transfer>& transfer) {
  // Cancelled before it began: its cancel ends it (this round or the next).
  if (transfer->cancelled) return;
  const TransferRequest& request = transfer->request;
  transfer->target = request.target;
  transfer->filename = file_name_text(request.target);
  transfer->path_text = path_to_utf8(request.target);
  transfer->write_path = request.target;
  if (request.resume && !request.name_from_response) {
    // A replacement under way keeps its bytes beside the file it replaces.
    std::error_code unreadable;
    auto partial = partial_file_path(request.target);
    if (std::filesystem::is_regular_file(partial, unreadable)) {
      transfer->write_path = partial;
      transfer->rename_at_end = true;
    }
    // An unreadable length counts as no partial file.
    auto length = std::filesystem::file_size(transfer->write_path, unreadable);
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

bool TransferEngine::claim_end(Transfer& transfer) {
  std::lock_guard lock(mutex_);
  if (transfer.cancelled) return false;
  transfer.ending = true;
  return true;
}

void TransferEngine::fail(Transfer& transfer, const std::string& message) {
  transfer.file.reset();  // the partial file stays on disk
  if (!claim_end(transfer)) return;
  std::int64_t id = transfer.request.id;
  post(
      transfer, [id](const RowUpdates& rows) { (void)rows.set_status(id, status::kFailed); },
      Event{event::kDownloadError, download_error_payload(id, message)});
  post_last(transfer, TransferOutcome::Failed);
}

void TransferEngine::finish(Transfer& transfer) {
  // From here on a pause comes too late: the download is complete.
  if (!claim_end(transfer)) return;
  // Closed before anyone hears of the end, so the finished file is complete.
  if (auto closed = transfer.file->close(); !closed) return fail(transfer, closed.error());
  transfer.file.reset();
  if (transfer.rename_at_end) {
    // Only now does the new file take the old one's place.
    std::error_code renamed;
    std::filesystem::rename(transfer.write_path, transfer.target, renamed);
    if (renamed) return fail(transfer, os_error_text(renamed));
  }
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
  auto cancelled = cancelling_.extract(transfer.serial);  // released below, after the lock
  if (transfer.off_network) return;                       // a cancel that came after the end
  transfer.off_network = true;
  changed_.notify_all();
  // With no transfer left on the network every report is queued: no reason
  // to go on gathering.
  if (--on_network_count_ == 0) reports_waiting_.notify_one();
}

}  // namespace korvalinde
