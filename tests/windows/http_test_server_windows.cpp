// The fixture server under Wine: scripts/test-windows runs
// tests/fixtures/http_server.mjs on the Linux side and passes
//   KORVALINDE_TEST_SERVER_PORTS  "<http port> <https port>"
//   KORVALINDE_TEST_SERVER_DIR    the server's folder (cert.pem, served/), as a Windows path
// The program reaches it on 127.0.0.1. One server serves the whole program.
#include <cstdio>
#include <cstdlib>

#include "http_test_server.h"

namespace korvalinde::testing {

void bypass_proxy_for_loopback() { _putenv_s("NO_PROXY", "127.0.0.1"); }

Expected<std::unique_ptr<HttpTestServer>> HttpTestServer::start(const std::filesystem::path&,
                                                                const std::filesystem::path&) {
  const char* ports = std::getenv("KORVALINDE_TEST_SERVER_PORTS");
  const char* dir = std::getenv("KORVALINDE_TEST_SERVER_DIR");
  if (ports == nullptr || dir == nullptr) {
    return fail(
        "KORVALINDE_TEST_SERVER_PORTS and KORVALINDE_TEST_SERVER_DIR are not set (scripts/test-windows sets them)");
  }
  unsigned http_port = 0;
  unsigned https_port = 0;
  if (std::sscanf(ports, "%u %u", &http_port, &https_port) != 2) return fail("bad KORVALINDE_TEST_SERVER_PORTS");
  std::unique_ptr<HttpTestServer> server(new HttpTestServer());
  server->work_dir_ = std::filesystem::u8path(dir);
  server->http_port_ = static_cast<std::uint16_t>(http_port);
  server->https_port_ = static_cast<std::uint16_t>(https_port);
  return server;
}

HttpTestServer::~HttpTestServer() = default;

}  // namespace korvalinde::testing
