/*
 * Fetches the update manifest into memory and the update package into a file over libcurl, taking
 * only https, for the first address and every redirect alike. Both fetchers fill a BodySink, build
 * a handle with https_only_handle and hand it to perform, which turns libcurl's result into one
 * error text or into the status and final address. The sink caps the body twice: MAXFILESIZE
 * refuses a length announced beyond the cap, and write_body counts the bytes that really arrive,
 * for servers that announce nothing or send more than they announced. The manifest's status is
 * returned as it is; the package fetcher refuses any status that is not 2xx.
 */
#include "update/https_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <span>

#include "download/http_status.h"
#include "download/transfer_engine.h"
#include "platform/file.h"

namespace korvalinde {
namespace {

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Where the body goes, and the cap that stops it.
struct BodySink {
  // With 0, every body that has any bytes is refused.
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool over_limit = false;
  std::string* text = nullptr;  // the manifest
  File* file = nullptr;         // the package
  std::string write_error;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t length = size * count;
  // With a limit of 100, 90 bytes received and a chunk of 20, 110 exceeds 100, so none of the
  // chunk is kept.
  if (sink.received + length > sink.limit) {
    sink.over_limit = true;
    // Over the cap is recorded so that perform reports the cap rather than libcurl's write error.
    return 0;  // libcurl stops the transfer
  }
  sink.received += length;
  if (sink.text) {
    sink.text->append(data, length);
  } else if (auto written = sink.file->write_all(std::as_bytes(std::span(data, length))); !written) {
    sink.write_error = written.error();
    return 0;
  }
  return length;
}

CurlHandle https_only_handle(const std::string& url, const HttpsClientOptions& options, BodySink& sink) {
  static std::once_flag once;
  // curl_global_init runs once for the process, on the first handle made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle easy(curl_easy_init());
  if (!easy) return easy;
  bool ok = true;
  CURL* e = easy.get();
  ok &= curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  // Limits the first address and each redirect to https; anything else fails as an unsupported
  // protocol.
  ok &= curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
  // Timeouts then never use signals, since fetches may run on any thread.
  ok &= curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, options.stall_seconds) == CURLE_OK;
  // Below 1 byte per second for stall_seconds, the transfer is abandoned.
  ok &= curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options.stall_seconds) == CURLE_OK;
  // A length announced beyond the cap is refused before any byte is written.
  ok &= curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit)) == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK;
  ok &= curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (!options.ca_file.empty()) ok &= curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
  // A handle with any option refused is dropped, so it is never run half configured.
  if (!ok) easy.reset();
  return easy;
}

struct Answer {
  long status = 0;
  std::string final_url;
};

Expected<Answer> perform(CURL* easy, const std::string& url, const BodySink& sink) {
  const CURLcode code = curl_easy_perform(easy);
  // Checked first, because a stopped write also shows up as a libcurl error code.
  if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("the answer is longer than " + std::to_string(sink.limit) + " bytes");
  }
  if (!sink.write_error.empty()) return fail(sink.write_error);
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // The same code means a non-https start or a redirect away from https; the starting address
    // tells which.
    return fail(url.starts_with("https://") ? "the server redirected to an address that is not https"
                                            : "only https addresses are fetched");
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) return fail("more than " + std::to_string(kMaxRedirects) + " redirects");
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  Answer answer;
  // If either query fails, the status stays 0 and the final address empty.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  const char* final_url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url);
  answer.final_url = final_url ? final_url : "";
  return answer;
}

Error cannot_start() { return fail("the HTTPS client could not be set up"); }

}  // namespace

ManifestFetcher make_https_manifest_fetcher(const HttpsClientOptions& options) {
  return [options](const std::string& url, std::size_t max_body_bytes) -> Expected<FetchedResponse> {
    FetchedResponse response;
    BodySink sink;
    sink.limit = max_body_bytes;
    sink.text = &response.body;
    CurlHandle easy = https_only_handle(url, options, sink);
    if (!easy) return cannot_start();
    auto answer = perform(easy.get(), url, sink);
    // The status is not checked here; an error page comes back as a response.
    if (!answer) return std::move(answer).take_error();
    response.status = answer->status;
    response.final_url = std::move(answer->final_url);
    return response;
  };
}

PackageDownloader make_https_package_downloader(const HttpsClientOptions& options) {
  return [options](const std::string& url, const std::filesystem::path& target) -> Expected<DownloadedPackage> {
    // An existing file at `target` is emptied.
    auto file = File::open(target, File::Mode::CreateTruncate);
    if (!file) return std::move(file).take_error();
    BodySink sink;
    sink.limit = options.max_package_bytes;
    sink.file = &*file;
    CurlHandle easy = https_only_handle(url, options, sink);
    if (!easy) return cannot_start();
    auto answer = perform(easy.get(), url, sink);
    // Closed before any result is checked, so every path after the transfer closes it.
    Expected<void> closed = file->close();
    if (!answer) return std::move(answer).take_error();
    // A transfer error wins over a bad status, and both win over a failed close.
    if (answer->status < 200 || answer->status > 299) return fail(http_error_text(answer->status));
    if (!closed) return std::move(closed).take_error();
    return DownloadedPackage{std::move(answer->final_url)};
  };
}

}  // namespace korvalinde
