// The steps of one transfer: the answer's headers, the file it goes to, the
// body and its progress, and the request's settings.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "download/download_events.h"
#include "download/file_naming.h"
#include "download/http_status.h"
#include "download/transfer_internal.h"
#include "platform/platform.h"

namespace korvalinde {
namespace {

using Clock = TransferClock;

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

}  // namespace

size_t TransferSteps::on_header(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  if (transfer.cancelled) return 0;  // stop here: nothing more of a cancelled transfer reaches the disk
  bool keep_going = true;
  run_guarded([&] { keep_going = read_header_line(transfer, std::string_view(buffer, length)); });
  return keep_going ? length : 0;
}

size_t TransferSteps::on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  if (transfer.cancelled) return 0;
  bool keep_going = false;
  run_guarded([&] { keep_going = write_body(transfer, std::string_view(data, length)); });
  return keep_going ? length : 0;
}

bool TransferSteps::read_header_line(Transfer& transfer, std::string_view line) {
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

bool TransferSteps::end_of_headers(Transfer& transfer) {
  if (transfer.answered) return true;
  long code = response_code(transfer);
  if (code >= 100 && code < 200) return true;                           // interim answer
  if (code >= 300 && code < 400 && transfer.has_location) return true;  // libcurl follows it
  return answer(transfer);
}

long TransferSteps::response_code(Transfer& transfer) {
  long code = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool TransferSteps::answer(Transfer& transfer) {
  bool accepted = accept_answer(transfer);
  // Stopped by a cancel: what it says is dropped anyway.
  if (!accepted && !transfer.failure) transfer.failure = "cancelled";
  return accepted;
}

bool TransferSteps::accept_answer(Transfer& transfer) {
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
    if (auto refused = refuse_range(transfer.content_range, transfer.resume_offset, transfer.request.expected_total)) {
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

std::string TransferSteps::validator_of(const Transfer& transfer) {
  if (transfer.etag && !transfer.etag->empty() && !transfer.etag->starts_with("W/")) return *transfer.etag;
  if (transfer.last_modified) return *transfer.last_modified;
  return {};
}

bool TransferSteps::choose(Transfer& transfer, const std::filesystem::path& file) {
  TransferEngine& engine = *transfer.engine;
  std::lock_guard lock(engine.mutex_);
  if (transfer.cancelled) return false;
  if (file != transfer.request.target) transfer.chosen_target = file;
  return true;
}

bool TransferSteps::name_is_taken(const std::filesystem::path& file) {
  std::error_code unreadable;
  auto found = std::filesystem::symlink_status(file, unreadable);
  // A name that cannot be looked at is not taken for granted as free.
  return unreadable ? unreadable != std::errc::no_such_file_or_directory
                    : found.type() != std::filesystem::file_type::not_found;
}

bool TransferSteps::choose_fresh_file(Transfer& transfer) {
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

bool TransferSteps::pick_free_name(Transfer& transfer, const std::filesystem::path& folder, const std::string& name) {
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

void TransferSteps::post_file(Transfer& transfer) {
  transfer.engine->post(
      transfer,
      [id = transfer.request.id, name = transfer.filename, path = transfer.path_text](const RowUpdates& rows) {
        (void)rows.set_file(id, name, path);
      },
      std::nullopt);
}

bool TransferSteps::name_from_response(Transfer& transfer) {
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

void TransferSteps::record_start(Transfer& transfer) {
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

bool TransferSteps::open_file(Transfer& transfer) {
  if (!transfer.file) {  // a free name was created already
    // O_APPEND (or its equivalent) writes at the end whatever else moves the
    // position. From zero: a resume's own partial file, a ".part" beside the
    // file it replaces, or a name that was free a moment ago.
    auto mode = transfer.resume_offset > 0                                                 ? File::Mode::CreateAppend
                : transfer.request.resume || transfer.rename_at_end || transfer.open_as_is ? File::Mode::CreateTruncate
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

bool TransferSteps::write_body(Transfer& transfer, std::string_view chunk) {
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

void TransferSteps::report_progress_when_due(Transfer& transfer) {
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

bool TransferSteps::configure(TransferEngine& engine, Transfer& transfer) {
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

}  // namespace korvalinde
