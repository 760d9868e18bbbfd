#pragma once
// The fixture HTTP(S) server (tests/fixtures/http_server.mjs) run by Node on
// 127.0.0.1, with a certificate for 127.0.0.1 made at start. On Windows
// (under Wine) the harness runs that server on the Linux side and passes its
// ports and folder in the environment (http_test_server_windows.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"
#include "child_process.h"
#include "temp_dir.h"

namespace korvalinde::testing {

class HttpTestServer {
 public:
  // `work_dir` receives the certificate and key; it must outlive the server.
  static Expected<std::unique_ptr<HttpTestServer>> start(const std::filesystem::path& script,
                                                         const std::filesystem::path& work_dir);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::string http_url(std::string_view path_and_query) const;
  std::string https_url(std::string_view path_and_query) const;
  // The certificate the HTTPS side presents; trust it to reach that side.
  std::string ca_file() const { return (work_dir_ / "cert.pem").string(); }
  // The requests the server saw since the last call: [{path, headers}].
  Json take_requests() const;
  // A GET of a path of the server's own (e.g. "/bump/<key>"), body ignored.
  void visit(std::string_view path_and_query) const;

 private:
  HttpTestServer() = default;
  std::unique_ptr<ChildProcess> child_;  // the Node server; none under Wine
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::filesystem::path work_dir_;
};

// Sets NO_PROXY=127.0.0.1 for this process.
void bypass_proxy_for_loopback();

// A test suite that shares one running server: started before the suite's
// first test, stopped after its last.
class LocalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bypass_proxy_for_loopback();
    server_dir_ = new TempDir();
    auto server =
        HttpTestServer::start(std::filesystem::path(KORVALINDE_FIXTURES_DIR) / "http_server.mjs", server_dir_->path());
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete server_dir_;
    server_dir_ = nullptr;
  }

  static inline TempDir* server_dir_ = nullptr;
  static inline HttpTestServer* server_ = nullptr;
};

// Byte i of every file the server sends.
inline char served_byte(std::uint64_t i) { return static_cast<char>(((i % 65521) * 31) & 0xff); }
std::string served_bytes(std::uint64_t offset, std::uint64_t length);

}  // namespace korvalinde::testing
