// The parts of the fixture server's handle that do not depend on how the
// server was started: addresses, the request log and the served bytes.
#include <curl/curl.h>

#include "http_test_server.h"

namespace korvalinde::testing {
namespace {

// The libcurl write callback appends each chunk to the std::string passed as write data and
// reports every byte as taken, since returning less makes curl stop the transfer with an error.
size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string served_bytes(std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  // Byte i of the result is served_byte(offset + i), so any slice matches the same bytes of the
  // full file.
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = served_byte(offset + i);
  return bytes;
}

std::string HttpTestServer::http_url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path_and_query);
}

std::string HttpTestServer::https_url(std::string_view path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path_and_query);
}

Json HttpTestServer::take_requests() const {
  std::string body;
  CURL* easy = curl_easy_init();
  std::string url = http_url("/requests");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_to_string);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // The fixture is on loopback, so this request uses no proxy whatever the environment says.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  // A failed request yields an empty array, which reads as no requests seen.
  if (result != CURLE_OK) return Json::array();
  return Json::parse(body, nullptr, false);
}

void HttpTestServer::visit(std::string_view path_and_query) const {
  std::string ignored;
  CURL* easy = curl_easy_init();
  std::string url = http_url(path_and_query);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_to_string);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ignored);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // The result is ignored: visit only makes the server see the request.
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

}  // namespace korvalinde::testing
