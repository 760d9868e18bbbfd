#include "http_test_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "child_process.h"

namespace korvalinde::testing {
namespace {

Expected<void> make_certificate(const std::filesystem::path& dir) {
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
  // Any nonzero status from the shell fails the start; openssl's own messages are discarded.
  if (std::system(command.c_str()) != 0) return fail("openssl could not make a test certificate");
  return {};
}

}  // namespace

void bypass_proxy_for_loopback() { setenv("NO_PROXY", "127.0.0.1", 1); }

Expected<std::unique_ptr<HttpTestServer>> HttpTestServer::start(const std::filesystem::path& script,
                                                                const std::filesystem::path& work_dir) {
  if (auto made = make_certificate(work_dir); !made) return std::move(made).take_error();
  auto child = ChildProcess::start(
      {"node", script.string(), "--cert", (work_dir / "cert.pem").string(), "--key", (work_dir / "key.pem").string()});
  if (!child) return fail("node could not be started");
  std::unique_ptr<HttpTestServer> server(new HttpTestServer());
  server->work_dir_ = work_dir;
  // Its first output line, once it listens.
  const std::string first_line = child->read_line(std::chrono::seconds(60));
  // The child is owned by the server before the ports are parsed, so a failed parse returns an
  // error that destroys the server and kills Node.
  server->child_ = std::move(child);
  unsigned http_port = 0;
  unsigned https_port = 0;
  if (std::sscanf(first_line.c_str(), "PORTS %u %u", &http_port, &https_port) != 2) {
    return fail("the test server did not report its ports");
  }
  server->http_port_ = static_cast<std::uint16_t>(http_port);
  server->https_port_ = static_cast<std::uint16_t>(https_port);
  return server;
}

HttpTestServer::~HttpTestServer() {
  if (child_) child_->kill();
}

}  // namespace korvalinde::testing
