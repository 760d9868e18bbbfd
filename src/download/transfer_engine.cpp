#include "download/transfer_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "download/download_events.h"
#include "download/file_naming.h"
#include "download/http_status.h"
#include "platform/file.h"
#include "platform/platform.h"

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
// Row work that the store refused is tried again after this pause, this many
// times at most (each try may itself wait the store's busy timeout).
constexpr auto kStoreRetryPause = std::chrono::seconds(1);
constexpr int kMostStoreFailures = 12;

CURLM* as_multi(void* multi) { return static_cast<CURLM*>(multi); }

std::string_view trim_header_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}

// "bytes 1048576-2097151/2097152": first and last byte, and the whole size
// when the server knows it ("/*" when not).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> size;
};

std::optional<ContentRange> parse_content_range(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view value = trim_header_space(*header);
  constexpr std::string_view kUnit = "bytes";
  if (value.size() < kUnit.size() || !equals_ignoring_case(value.substr(0, kUnit.size()), kUnit)) return std::nullopt;
  value = trim_header_space(value.substr(kUnit.size()));
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_decimal(trim_header_space(value.substr(0, dash)));
  auto last = parse_decimal(trim_header_space(value.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view size = trim_header_space(value.substr(slash + 1));
  if (size != "*") {
    range.size = parse_decimal(size);
    if (!range.size || *range.size <= *last) return std::nullopt;
  }
  return range;
}

// Why a 206 answer cannot continue a partial file of `offset` bytes whose
// whole size the row gives as `expected_total` (0: unknown); none when it can.
std::optional<std::string> refuse_range(const std::optional<std::string>& header, std::uint64_t offset,
                                        std::uint64_t expected_total) {
  auto range = parse_content_range(header);
  if (!range || range->first != offset) {
    return "The server sent a range that does not start at byte " + std::to_string(offset);
  }
  if (range->size && range->last + 1 != *range->size) {
    return "The server sent bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + " of " +
           std::to_string(*range->size) + ", not the rest of the file";
  }
  if (range->size && expected_total > 0 && *range->size != expected_total) {
    return "The server's file is " + std::to_string(*range->size) + " bytes, not the " +
           std::to_string(expected_total) + " the download began with";
  }
  return std::nullopt;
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

// Forwards row updates until the first one fails; after that it only repeats
// that failure (the whole work is tried again later).
class FirstFailureUpdates final : public RowUpdates {
 public:
  explicit FirstFailureUpdates(const RowUpdates& rows) : rows_(rows) {}
  bool failed() const { return failure_.has_value(); }

  Expected<void> set_status(std::int64_t id, const std::string& status) const override {
    return pass([&] { return rows_.set_status(id, status); });
  }
  Expected<void> set_total_size(std::int64_t id, std::uint64_t size) const override {
    return pass([&] { return rows_.set_total_size(id, size); });
  }
  Expected<void> set_downloaded_size(std::int64_t id, std::uint64_t size) const override {
    return pass([&] { return rows_.set_downloaded_size(id, size); });
  }
  Expected<void> set_file(std::int64_t id, const std::string& filename, const std::string& path) const override {
    return pass([&] { return rows_.set_file(id, filename, path); });
  }
  Expected<void> set_validator(std::int64_t id, const std::string& validator) const override {
    return pass([&] { return rows_.set_validator(id, validator); });
  }

 private:
  template <class Update>
  Expected<void> pass(Update&& update) const {
    if (failure_) return fail(*failure_);
    auto done = update();
    if (!done) failure_ = done.error();
    return done;
  }
  const RowUpdates& rows_;
  mutable std::optional<std::string> failure_;
};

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

  // Written under the engine's mutex; read without it by the networking
  // thread, which stops a cancelled transfer at its next callback.
  std::atomic<bool> cancelled{false};
  // Guarded by the engine's mutex.
  bool off_network = false;                            // handle removed from the multi, file closed
  bool ending = false;                                 // complete or failed: a cancel no longer applies
  std::optional<std::filesystem::path> chosen_target;  // the file chosen, when not the request's target
  std::optional<std::string> validator;                // of a fresh answer: stored with the row
  std::uint64_t answered_total = 0;

  // Networking thread only.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::filesystem::path target;      // the file the download ends up as
  std::filesystem::path write_path;  // where the bytes go: the target, or "<target>.part" to rename over it
  bool rename_at_end = false;
  bool open_as_is = false;  // no free name to look for: the folder of a name that cleaned to nothing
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
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool has_location = false;
};

// The steps of one transfer that run inside libcurl's callbacks.
struct TransferSteps {
  using Transfer = TransferEngine::Transfer;
  using Event = TransferEngine::Event;

  static size_t on_header(char* buffer, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer.cancelled) return 0;  // stop here: nothing more of a cancelled transfer reaches the disk
    bool keep_going = true;
    run_guarded([&] { keep_going = read_header_line(transfer, std::string_view(buffer, length)); });
    return keep_going ? length : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer.cancelled) return 0;
    bool keep_going = false;
    run_guarded([&] { keep_going = write_body(transfer, std::string_view(data, length)); });
    return keep_going ? length : 0;
  }

  static bool read_header_line(Transfer& transfer, std::string_view line) {
    if (line.starts_with("HTTP/")) {
      transfer.content_disposition.reset();
      transfer.content_range.reset();
      transfer.etag.reset();
      transfer.last_modified.reset();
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
    } else if (equals_ignoring_case(name, "ETag") && !transfer.etag) {
      transfer.etag = std::move(value);
    } else if (equals_ignoring_case(name, "Last-Modified") && !transfer.last_modified) {
      transfer.last_modified = std::move(value);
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
    bool accepted = accept_answer(transfer);
    // Stopped by a cancel: what it says is dropped anyway.
    if (!accepted && !transfer.failure) transfer.failure = "cancelled";
    return accepted;
  }

  static bool accept_answer(Transfer& transfer) {
    transfer.answered = true;
    long code = response_code(transfer);
    if (code < 200 || code > 299) {
      transfer.failure = http_error_text(code);
      return false;
    }
    if (transfer.resume_offset > 0 && code != 206) {
      // The whole file from its first byte (If-Range found it changed, or the
      // server ignores ranges): write it again from zero.
      transfer.resume_offset = 0;
    }
    if (code == 206) {
      if (auto refused =
              refuse_range(transfer.content_range, transfer.resume_offset, transfer.request.expected_total)) {
        transfer.failure = std::move(*refused);
        return false;
      }
    }
    if (transfer.cancelled) return false;
    if (transfer.request.name_from_response) {
      if (!name_from_response(transfer)) return false;
    } else if (!transfer.request.resume && !choose_fresh_file(transfer)) {
      return false;
    }
    record_start(transfer);
    return open_file(transfer);
  }

  // What identifies this version of the file for If-Range: a strong ETag,
  // else the Last-Modified date; empty when there is neither.
  static std::string validator_of(const Transfer& transfer) {
    if (transfer.etag && !transfer.etag->empty() && !transfer.etag->starts_with("W/")) return *transfer.etag;
    if (transfer.last_modified) return *transfer.last_modified;
    return {};
  }

  // Records the file a fresh start chose before it exists, so that a cancel
  // from now on knows it; false when the transfer was cancelled first.
  static bool choose(Transfer& transfer, const std::filesystem::path& file) {
    TransferEngine& engine = *transfer.engine;
    std::lock_guard lock(engine.mutex_);
    if (transfer.cancelled) return false;
    if (file != transfer.request.target) transfer.chosen_target = file;
    return true;
  }

  static bool name_is_taken(const std::filesystem::path& file) {
    std::error_code unreadable;
    auto found = std::filesystem::symlink_status(file, unreadable);
    // A name that cannot be looked at is not taken for granted as free.
    return unreadable ? unreadable != std::errc::no_such_file_or_directory
                      : found.type() != std::filesystem::file_type::not_found;
  }

  // A fresh start whose name is the request's: replace a taken one by way of
  // "<name>.part", or pick a free name.
  static bool choose_fresh_file(Transfer& transfer) {
    const std::filesystem::path& target = transfer.request.target;
    // A name that is another download's partial file is never written as is.
    const std::string name = path_to_utf8(target.filename());
    if (free_name_base(name) != name) return pick_free_name(transfer, target.parent_path(), name);
    if (!name_is_taken(target)) {
      transfer.write_path = target;
      return choose(transfer, target);
    }
    if (transfer.request.existing == ExistingFile::Replace) {
      transfer.write_path = partial_file_path(target);
      transfer.rename_at_end = true;
      return choose(transfer, target);
    }
    return pick_free_name(transfer, target.parent_path(), path_to_utf8(target.filename()));
  }

  // "name", "name (1).ext", "name (2).ext", …: the first that is free. The
  // file is created here, exclusively, so no other file is ever opened.
  static bool pick_free_name(Transfer& transfer, const std::filesystem::path& folder, const std::string& name) {
    if (name.empty()) {
      // A name that cleans to nothing: the folder itself, which cannot be opened.
      transfer.write_path = folder;
      transfer.target = folder;
      transfer.open_as_is = true;  // fails in open_file(), after the start is recorded
      return choose(transfer, folder);
    }
    constexpr unsigned kMostTries = 10000;
    for (unsigned n = 0; n < kMostTries; ++n) {
      std::filesystem::path candidate = folder / path_from_utf8(numbered_file_name(name, n));
      if (name_is_taken(candidate)) continue;
      if (!choose(transfer, candidate)) return false;
      auto created = File::open(candidate, File::Mode::CreateNew);
      if (!created) {
        if (name_is_taken(candidate)) continue;  // taken meanwhile
        transfer.failure = created.error();
        return false;
      }
      transfer.file.emplace(std::move(*created));
      transfer.target = candidate;
      transfer.write_path = candidate;
      transfer.filename = path_to_utf8(candidate.filename());
      transfer.path_text = path_to_utf8(candidate);
      if (candidate != transfer.request.target) post_file(transfer);
      return true;
    }
    transfer.failure = "No free file name for " + name;
    return false;
  }

  static void post_file(Transfer& transfer) {
    transfer.engine->post(
        transfer,
        [id = transfer.request.id, name = transfer.filename, path = transfer.path_text](const RowUpdates& rows) {
          (void)rows.set_file(id, name, path);
        },
        std::nullopt);
  }

  static bool name_from_response(Transfer& transfer) {
    char* final_url = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &final_url);
    std::string name = clean_file_name(
        response_file_name(transfer.content_disposition, final_url != nullptr ? final_url : transfer.request.url));
    if (!pick_free_name(transfer, transfer.request.target, name)) return false;
    if (name.empty()) {
      transfer.filename = name;
      transfer.path_text = path_to_utf8(transfer.target);
      post_file(transfer);
    }
    return true;
  }

  static void record_start(Transfer& transfer) {
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    transfer.total = (announced > 0 ? static_cast<std::uint64_t>(announced) : 0) + transfer.resume_offset;
    DownloadProgress started{transfer.request.id, transfer.total,     transfer.resume_offset, status::kDownloading,
                             transfer.filename,   transfer.path_text, transfer.request.url,   0};
    // From byte 0 the file is this version: its validator goes with the row.
    // A continued file keeps the validator it began with.
    std::optional<std::string> validator;
    if (transfer.resume_offset == 0) validator = validator_of(transfer);
    {
      std::lock_guard lock(transfer.engine->mutex_);
      transfer.validator = validator;
      transfer.answered_total = transfer.total;
    }
    transfer.engine->post(
        transfer,
        [id = started.id, total = started.total, validator = std::move(validator)](const RowUpdates& rows) {
          (void)rows.set_total_size(id, total);
          if (validator) (void)rows.set_validator(id, *validator);
          (void)rows.set_status(id, status::kDownloading);
        },
        Event{event::kDownloadStarted, started.to_json()});
  }

  static bool open_file(Transfer& transfer) {
    if (!transfer.file) {  // a free name was created already
      // O_APPEND (or its equivalent) writes at the end whatever else moves the
      // position. From zero: a resume's own partial file, a ".part" beside the
      // file it replaces, or a name that was free a moment ago.
      auto mode = transfer.resume_offset > 0 ? File::Mode::CreateAppend
                  : transfer.request.resume || transfer.rename_at_end || transfer.open_as_is
                      ? File::Mode::CreateTruncate
                      : File::Mode::CreateNew;
      auto file = File::open(transfer.write_path, mode);
      if (!file) {
        transfer.failure = file.error();
        return false;
      }
      transfer.file.emplace(std::move(*file));
    }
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
      // The rest of the file only if it is still the one begun; otherwise the whole new one.
      if (request.validator && !request.validator->empty()) {
        transfer.headers = curl_slist_append(transfer.headers, ("If-Range: " + *request.validator).c_str());
      }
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
      // connection parses the whole bundle again. A TLS library that has no
      // certificate folders at all (Schannel) refuses the option: nothing to clear.
      const CURLcode cleared = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      ok &= cleared == CURLE_OK || cleared == CURLE_NOT_BUILT_IN;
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
  curl_multi_setopt(as_multi(multi_), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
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
    auto woken = [&] { return !reports_.empty() || stopping_; };
    if (unstored_.empty()) {
      reports_waiting_.wait(lock, woken);
    } else {
      reports_waiting_.wait_for(lock, kStoreRetryPause, woken);  // then the refused rows are tried again
    }
    if (stopping_ && reports_.empty()) return;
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
  std::vector<RowsToStore> work = std::move(unstored_);  // refused before: they go first
  unstored_.clear();
  // After a refusal one transaction would only wait out the busy timeout once more.
  const bool together = work.empty();
  for (const Report& report : reports) {
    if (report.rows) work.push_back(RowsToStore{report.transfer, report.rows});
  }
  if (work.empty()) return;
  store_->with_lock([&](const DownloadStore& store) {
    if (together && work.size() > 1) {
      auto stored = store.update_together([&](const RowUpdates& rows) { run_row_work(work, rows, nullptr); });
      if (stored) return;
    }
    // One update per connection; also the second try of a failed transaction,
    // which stored nothing (the updates set values, so running them again is safe).
    run_row_work(work, store, &unstored_);
  });
}

void TransferEngine::run_row_work(const std::vector<RowsToStore>& work, const RowUpdates& rows,
                                  std::vector<RowsToStore>* unstored) {
  std::set<std::int64_t> held_back;  // rows with refused work: their later work waits behind it
  for (const RowsToStore& item : work) {
    std::int64_t id = item.transfer->request.id;
    if (unstored != nullptr && held_back.count(id) != 0) {
      unstored->push_back(item);
      continue;
    }
    if (!enter_step(*item.transfer)) continue;
    FirstFailureUpdates noting(rows);
    run_guarded([&] { item.rows(noting); });
    leave_step();
    if (unstored != nullptr && noting.failed() && item.failures + 1 < kMostStoreFailures) {
      unstored->push_back(RowsToStore{item.transfer, item.rows, item.failures + 1});
      held_back.insert(id);
    }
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
