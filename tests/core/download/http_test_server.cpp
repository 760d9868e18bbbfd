#include "http_test_server.h"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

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
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::string script_text = script.string();
  std::string cert = (work_dir / "cert.pem").string();
  std::string key = (work_dir / "key.pem").string();
  const char* argv[] = {"node", script_text.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), nullptr};
  std::unique_ptr<HttpTestServer> server(new HttpTestServer());
  server->work_dir_ = work_dir;
  int spawned = posix_spawnp(&server->pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  server->stdin_fd_ = to_child[1];
  if (spawned != 0) {
    close(from_child[0]);
    server->pid_ = -1;
    return fail("node could not be started");
  }
  FILE* output = fdopen(from_child[0], "r");
  char line[128] = {};
  bool ready = std::fgets(line, sizeof line, output) != nullptr;
  std::fclose(output);
  unsigned http_port = 0;
  unsigned https_port = 0;
  if (!ready || std::sscanf(line, "PORTS %u %u", &http_port, &https_port) != 2) {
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
