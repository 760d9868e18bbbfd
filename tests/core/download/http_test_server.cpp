#include "http_test_server.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "piped_child.h"

namespace korvalinde::testing {
namespace {

Expected<void> make_certificate(const std::filesystem::path& dir) {
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return fail("openssl could not make a test certificate");
  return {};
}

size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string served_bytes(std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) bytes[i] = served_byte(offset + i);
  return bytes;
}

Expected<std::unique_ptr<HttpTestServer>> HttpTestServer::start(const std::filesystem::path& script,
                                                                const std::filesystem::path& work_dir) {
  if (auto made = make_certificate(work_dir); !made) return std::move(made).take_error();
  auto child = start_piped_child(
      {"node", script.string(), "--cert", (work_dir / "cert.pem").string(), "--key", (work_dir / "key.pem").string()});
  if (!child) return fail("node could not be started");
  std::unique_ptr<HttpTestServer> server(new HttpTestServer());
  server->work_dir_ = work_dir;
  server->pid_ = child->pid;
  server->stdin_fd_ = child->input;
  unsigned http_port = 0;
  unsigned https_port = 0;
  if (std::sscanf(child->first_line.c_str(), "PORTS %u %u", &http_port, &https_port) != 2) {
    return fail("the test server did not report its ports");
  }
  server->http_port_ = static_cast<std::uint16_t>(http_port);
  server->https_port_ = static_cast<std::uint16_t>(https_port);
  return server;
}

HttpTestServer::~HttpTestServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server ends when its input closes
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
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
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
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
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

}  // namespace korvalinde::testing
