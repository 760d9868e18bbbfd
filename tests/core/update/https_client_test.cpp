/*
 * Tests the HTTPS manifest fetcher and the package downloader against the local test server from
 * LocalServerTest, trusting the server's certificate through the ca_file option. The fetcher takes
 * a URL and a byte limit and returns the status, the body and the URL it ended at after redirects,
 * while the downloader writes the body to a target path. Table-driven cases check that each
 * refused request fails with a recognisable error substring. They cover plain http, redirects to
 * http, redirect loops, oversized bodies with and without a length, an untrusted certificate and a
 * cut-off transfer.
 */
#include "update/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../download/http_test_server.h"
#include "file_contents.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "wine.h"

namespace korvalinde {
namespace {

using ::testing::HasSubstr;
using testing::LocalServerTest;
using testing::read_file;
using testing::served_bytes;
using testing::TempDir;

class HttpsClientTest : public LocalServerTest {
 protected:
  // Trusts the test server's own authority; a default HttpsClientOptions has an empty ca_file,
  // which is how the untrusted-certificate case below is built.
  HttpsClientOptions trusted() const { return HttpsClientOptions{.ca_file = server_->ca_file()}; }
  TempDir dir_;
};

TEST_F(HttpsClientTest, FetchesOverHttpsAndReportsWhereItEnded) {
  auto fetch = make_https_manifest_fetcher(trusted());
  auto direct = fetch(server_->https_url("/file/300"), 1000);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, 200);
  EXPECT_EQ(direct->body, served_bytes(0, 300));
  EXPECT_EQ(direct->final_url, server_->https_url("/file/300"));

  auto redirected = fetch(server_->https_url("/redirect/3?to=/file/20"), 1000);
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(redirected->body, served_bytes(0, 20));
  EXPECT_EQ(redirected->final_url, server_->https_url("/file/20"));

  // A 404 still comes back as a successful fetch carrying the status, not as an error.
  auto missing = fetch(server_->https_url("/status/404"), 1000);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);  // the updater judges the status
}

TEST_F(HttpsClientTest, RefusesWhatAnUpdateMustNotAccept) {
  (void)server_->take_requests();
  // The request log was drained just above, so the check after the loop sees only requests made by
  // these cases.
  const std::string plain_file = server_->http_url("/file/10");
  struct Case {
    const char* what;
    std::string url;
    HttpsClientOptions options;
    std::size_t limit;
    std::string error;
  };
  // The limit of 1000 is passed by one byte with /file/1001; the nolength variant makes the client
  // detect the excess while reading, because the server sends no length to refuse up front.
  const std::vector<Case> cases = {
      {"plain http", plain_file, trusted(), 1000, "only https addresses are fetched"},
      {"a redirect to plain http", server_->https_url("/redirect/1?to=" + plain_file), trusted(), 1000,
       "redirected to an address that is not https"},
      {"endless redirects", server_->https_url("/loop"), trusted(), 1000, "more than 10 redirects"},
      {"a body over the limit", server_->https_url("/file/1001"), trusted(), 1000, "longer than 1000 bytes"},
      {"a body over the limit, no length", server_->https_url("/file/5000?nolength=1"), trusted(), 1000,
       "longer than 1000 bytes"},
      {"a certificate nobody vouches for", server_->https_url("/file/10"), HttpsClientOptions{}, 1000, "certificate"},
  };
  for (const Case& c : cases) {
    if (c.options.ca_file.empty() && testing::running_under_wine()) {
      continue;  // Wine's Schannel checks no server certificate against the system's authorities
    }
    auto fetched = make_https_manifest_fetcher(c.options)(c.url, c.limit);
    ASSERT_FALSE(fetched) << c.what;
    EXPECT_THAT(fetched.error(), HasSubstr(c.error)) << c.what;
  }
  // Neither the plain-http nor the untrusted request got as far as asking.
  for (const Json& request : server_->take_requests()) {
    // Both the plain http case and the redirect case aim at /file/10, and so does the
    // untrusted-certificate case, so if that path is missing from the log the client refused
    // before it sent any such request.
    EXPECT_NE(request["path"].get<std::string>(), "/file/10") << request.dump();
  }
}

TEST_F(HttpsClientTest, DownloadsThePackageToTheTarget) {
  const auto target = dir_ / "package.tar.gz";
  // Two redirects come before a 70000-byte body, so the test checks both that final_url follows
  // the redirects and that the whole body reaches the file.
  auto downloaded = make_https_package_downloader(trusted())(server_->https_url("/redirect/2?to=/file/70000"), target);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->final_url, server_->https_url("/file/70000"));
  EXPECT_EQ(read_file(target), served_bytes(0, 70000));
}

TEST_F(HttpsClientTest, DownloadFailuresAreReported) {
  HttpsClientOptions small = trusted();
  // 4096 is below the 5000-byte bodies of the two too-large cases, so both are refused whether or
  // not the server sends a length.
  small.max_package_bytes = 4096;
  struct Case {
    const char* what;
    std::string url;
    HttpsClientOptions options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", server_->https_url("/status/404"), trusted(), "HTTP Error: 404 Not Found"},
      {"too large", server_->https_url("/file/5000"), small, "longer than 4096 bytes"},
      {"too large, no length", server_->https_url("/file/5000?nolength=1"), small, "longer than 4096 bytes"},
      {"plain http", server_->http_url("/file/10"), trusted(), "only https addresses are fetched"},
      // Schannel reports a connection closed without the TLS close as a failure to receive.
      {"cut off", server_->https_url("/file/5000?drop=100"), trusted(),
       std::string_view(native_platform_name()).starts_with("windows") ? "Failure when receiving data from the peer"
                                                                       : "partial file"},
  };
  for (const Case& c : cases) {
    auto downloaded = make_https_package_downloader(c.options)(c.url, dir_ / "package");
    ASSERT_FALSE(downloaded) << c.what;
    EXPECT_THAT(downloaded.error(), HasSubstr(c.error)) << c.what;
  }
}

}  // namespace
}  // namespace korvalinde
