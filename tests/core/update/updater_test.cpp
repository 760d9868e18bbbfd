/*
 * Tests the update check and the package download against a scripted server and a test key pair.
 * FakeServer stands in for the manifest fetcher: it returns one stored response and records each
 * requested address and body limit. The fixture's signer both supplies the key in the settings and
 * signs each published manifest entry. Tests publish a manifest, run check_for_update, then
 * inspect either the offered update or the error text. Download tests pass a lambda downloader
 * that writes chosen bytes and reports a chosen final address, and the claim tests sign chosen
 * trusted comments.
 */
#include "update/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "platform/file.h"
#include "temp_dir.h"
#include "test_signer.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace korvalinde {
namespace {

using testing::TestSigner;
using testing::to_base64;

constexpr const char* kEndpoint = "https://updates.test/Korvalinde_Toolkit/update.json";
constexpr const char* kPackageUrl = "https://updates.test/Korvalinde_Toolkit/setup-1.1.0.exe";
const std::string kPackage = "the installer of the next release";

// Answers every request with one response and records what was asked.
struct FakeServer {
  // Every fetch returns a copy of this value, so a test can set either an answer or a failure
  // before the call.
  Expected<FetchedResponse> response = FetchedResponse{};
  std::vector<std::string> requests;
  // Holds the limit from the latest fetch only; a run that never fetches leaves it at zero.
  std::size_t offered_limit = 0;

  ManifestFetcher fetcher() {
    // Captures this, so the returned fetcher is usable only while the FakeServer lives; the
    // fixture keeps both alive for the whole test.
    return [this](const std::string& url, std::size_t max_body_bytes) {
      requests.push_back(url);
      offered_limit = max_body_bytes;
      return response;
    };
  }
  // final_url is the address the fetch ended at after redirects. The defaults give a plain 200
  // answer from the configured endpoint.
  void publish(const Json& manifest, long status = 200, std::string final_url = kEndpoint) {
    response = FetchedResponse{status, std::move(final_url), manifest.dump()};
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdateSettings settings() const {
    // Running version 1.0.9 is the baseline the version cases compare against. The key setting is
    // the fixture signer's, so only that signer's signatures verify.
    return UpdateSettings{kEndpoint, signer_.public_key_setting(), "1.0.9", "windows-x86_64"};
  }
  // The signature covers kPackage with a release comment naming the given version, this platform
  // and setup-1.1.0.exe, the last part of kPackageUrl, so the claim agrees with what the manifest
  // offers.
  Json manifest(const std::string& version, const TestSigner& signer) const {
    return Json{
        {"version", version},
        {"notes", "Faster downloads"},
        {"pub_date", "2026-01-01T12:00:00Z"},
        {"platforms",
         {{"windows-x86_64",
           {{"url", kPackageUrl},
            {"signature", to_base64(signer.sign_release(kPackage, version, "windows-x86_64", "setup-1.1.0.exe"))}}}}}};
  }
  Json manifest(const std::string& version) const { return manifest(version, signer_); }

  TestSigner signer_;
  FakeServer server_;
};

TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
  struct Case {
    const char* published;
    bool offered;
  };
  // Not offered: the same version with a v prefix or build metadata, older versions, and
  // 1.0.9-rc.1, which ranks below 1.0.9. Offered: 1.0.10, by numeric rather than text order, and
  // 1.1.0-beta.1, a prerelease of a newer version.
  const std::vector<Case> cases = {
      {"1.0.9", false},  {"v1.0.9", false}, {"1.0.9+build.2", false}, {"1.0.8", false},       {"1.0.9-rc.1", false},
      {"0.9.99", false}, {"1.0.10", true},  {"v1.0.10", true},        {"1.1.0-beta.1", true}, {"2.0.0", true},
  };
  for (const Case& c : cases) {
    server_.publish(manifest(c.published));
    auto checked = check_for_update(settings(), server_.fetcher());
    ASSERT_TRUE(checked) << c.published << ": " << checked.error();
    EXPECT_EQ(bool(checked->update), c.offered) << c.published;
    if (c.offered) {
      // The offered version is the published text unchanged, so v1.0.10 keeps its v.
      EXPECT_EQ(checked->update->version, c.published);
      EXPECT_EQ(checked->update->url, kPackageUrl);
      EXPECT_EQ(checked->update->notes, "Faster downloads");
      EXPECT_EQ(checked->update->pub_date, "2026-01-01T12:00:00Z");
    } else {
      // The reason quotes the published text as written, for example "publishes v1.0.9 and this is
      // 1.0.9".
      EXPECT_NE(checked->reason.find(std::string("publishes ") + c.published + " and this is 1.0.9"), std::string::npos)
          << checked->reason;
    }
  }
  // Each check makes exactly one request, to the endpoint; nothing is retried or fetched twice.
  EXPECT_EQ(server_.requests, std::vector<std::string>(cases.size(), kEndpoint));
  EXPECT_EQ(server_.offered_limit, kMaxManifestBytes);
}

TEST_F(UpdaterTest, RefusesPlainHttpEndpointsAndRedirects) {
  server_.publish(manifest("1.1.0"));
  UpdateSettings http = settings();
  http.endpoint = "http://updates.test/Korvalinde_Toolkit/update.json";
  auto refused = check_for_update(http, server_.fetcher());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("endpoint is not an https address"), std::string::npos) << refused.error();
  // The scheme is checked before the fetcher is ever called.
  EXPECT_TRUE(server_.requests.empty()) << "asked the server over plain http";

  // This is over 100 bytes of path plus bytes that are not valid UTF-8. The size and JSON checks
  // below require the error not to carry this address through unchanged.
  const std::string long_hostile = "http://updates.test/" + std::string(100, 'a') + "\xff\xfe\xC3";
  // An empty final address and an ftp address are refused just like plain http.
  for (const std::string& final_url : {std::string("http://updates.test/update.json"), std::string(),
                                       std::string("ftp://updates.test/update.json"), long_hostile}) {
    server_.publish(manifest("1.1.0"), 200, final_url);
    auto redirected = check_for_update(settings(), server_.fetcher());
    ASSERT_FALSE(redirected) << final_url;
    EXPECT_NE(redirected.error().find("redirected to an address that is not https"), std::string::npos)
        << redirected.error();
    // The message reaches the page as JSON text: short and valid UTF-8.
    EXPECT_LT(redirected.error().size(), 200u);
    // Building a Json string and dumping it is how the test checks the message is valid UTF-8; a
    // throw fails the expectation.
    EXPECT_NO_THROW((void)Json(redirected.error()).dump()) << redirected.error();
  }
  // Only the scheme of the final address is checked, so an https redirect to another host passes.
  server_.publish(manifest("1.1.0"), 200, "https://mirror.updates.test/update.json");
  EXPECT_TRUE(check_for_update(settings(), server_.fetcher()));
}

TEST_F(UpdaterTest, ReportsFetchFailuresAndBadAnswers) {
  struct Case {
    const char* name;
    Expected<FetchedResponse> response;
    std::string reason;
  };
  // A transport failure keeps its own text after the fetch prefix, while an HTTP status becomes
  // "HTTP Error" with the code and its reason phrase. A 200 body that is not JSON, and a manifest
  // with no entry for windows-x86_64, are errors too.
  const std::vector<Case> cases = {
      {"no answer", fail("Could not resolve host: updates.test"),
       "Cannot fetch the update manifest: Could not resolve host: updates.test"},
      {"not found", FetchedResponse{404, kEndpoint, "missing"},
       "Cannot fetch the update manifest: HTTP Error: 404 Not Found"},
      {"server error", FetchedResponse{503, kEndpoint, "{}"}, "HTTP Error: 503 Service Unavailable"},
      {"not a manifest", FetchedResponse{200, kEndpoint, "<html>"}, "Invalid update manifest: not JSON"},
      {"no package for this platform",
       FetchedResponse{
           200, kEndpoint,
           R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"https://a.test/x","signature":"s"}}})"},
       "no package for windows-x86_64"},
  };
  for (const Case& c : cases) {
    server_.response = c.response;
    auto checked = check_for_update(settings(), server_.fetcher());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().find(c.reason), std::string::npos) << c.name << " → " << checked.error();
  }
}

TEST_F(UpdaterTest, NoContentMeansNoUpdate) {
  // Unlike 404 or 503, a 204 answer is a successful check that offers nothing and names the status
  // in its reason.
  server_.response = FetchedResponse{204, kEndpoint, ""};
  auto checked = check_for_update(settings(), server_.fetcher());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->update);
  EXPECT_NE(checked->reason.find("HTTP 204"), std::string::npos) << checked->reason;
}

TEST_F(UpdaterTest, BuildWithoutKeyOffersNothingAndSaysWhy) {
  server_.publish(manifest("9.0.0"));
  UpdateSettings keyless = settings();
  // A missing key gives a successful check with no update rather than an error, and no request is
  // made.
  keyless.public_key.clear();
  auto checked = check_for_update(keyless, server_.fetcher());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->update);
  EXPECT_NE(checked->reason.find("no update-signing key (KORVALINDE_UPDATE_PUBKEY is empty)"), std::string::npos)
      << checked->reason;
  EXPECT_TRUE(server_.requests.empty());
}

TEST_F(UpdaterTest, RefusesBadSettings) {
  server_.publish(manifest("1.1.0"));
  UpdateSettings bad_key = settings();
  // Four base64 characters encode three bytes, so the text still decodes but loses the first three
  // bytes of the key file; the check must refuse it as an invalid key.
  bad_key.public_key = bad_key.public_key.substr(4);
  UpdateSettings bad_version = settings();
  bad_version.running_version = "1.0";
  for (const auto& [broken, reason] :
       {std::pair{bad_key, "Invalid update signing key"}, std::pair{bad_version, "Invalid version \"1.0\""}}) {
    auto checked = check_for_update(broken, server_.fetcher());
    ASSERT_FALSE(checked) << reason;
    EXPECT_NE(checked.error().find(reason), std::string::npos) << checked.error();
  }
  // Both bad settings are refused before the fetcher is called.
  EXPECT_TRUE(server_.requests.empty());
}

TEST_F(UpdaterTest, RefusesAnUpdateSignedByAnotherKeyOrWithABrokenSignature) {
  TestSigner stranger;
  server_.publish(manifest("1.1.0", stranger));
  auto other_key = check_for_update(settings(), server_.fetcher());
  ASSERT_FALSE(other_key);
  // The error names the key id carried in the signature, which is the stranger's and not the
  // configured one.
  EXPECT_NE(other_key.error().find("The update is signed with key " + key_id_text(stranger.key_id())),
            std::string::npos)
      << other_key.error();

  Json broken = manifest("1.1.0");
  // A signature file with only its first line decodes, but it lacks the signature and
  // trusted-comment lines.
  broken["platforms"]["windows-x86_64"]["signature"] = to_base64("untrusted comment: only one line\n");
  server_.publish(broken);
  auto malformed = check_for_update(settings(), server_.fetcher());
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().find("Invalid update signature"), std::string::npos) << malformed.error();
}

TEST_F(UpdaterTest, VerifiesTheDownloadedPackageBeforeItMayBeInstalled) {
  server_.publish(manifest("1.1.0"));
  auto checked = check_for_update(settings(), server_.fetcher());
  // On failure this prints the error, or the reason when the check succeeded but offered nothing.
  ASSERT_TRUE(checked && checked->update) << (checked ? checked->reason : checked.error());
  const AvailableUpdate& update = *checked->update;
  testing::TempDir dir;
  const auto target = dir / "setup.exe";

  struct Case {
    const char* name;
    std::string served;
    std::string final_url;
    std::string reason;  // empty: verified
  };
  // A mirror reached over https is accepted. Changed bytes fail the signature, and a plain-http
  // final address is refused even though its bytes are right.
  const std::vector<Case> cases = {
      {"the signed package", kPackage, kPackageUrl, ""},
      {"redirected to a mirror", kPackage, "https://mirror.updates.test/setup.exe", ""},
      {"tampered on the way", kPackage + " and a payload", kPackageUrl,
       "The update package does not match its signature"},
      {"redirected to plain http", kPackage, "http://updates.test/setup.exe",
       "redirected to an address that is not https"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    PackageDownloader download = [&](const std::string& url,
                                     const std::filesystem::path& file) -> Expected<DownloadedPackage> {
      asked.push_back(url);
      if (auto written = write_whole_file(file, c.served); !written) return std::move(written).take_error();
      // The reported final address is the case's own, not the one asked for, so redirects are
      // simulated without a network.
      return DownloadedPackage{c.final_url};
    };
    auto outcome = download_verified_package(update, settings().public_key, download, target);
    // Each case makes exactly one download, to the manifest's url, even when it is refused
    // afterwards, because those checks run on the downloaded file and its final address.
    EXPECT_EQ(asked, std::vector<std::string>{kPackageUrl}) << c.name;
    if (c.reason.empty()) {
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_TRUE(std::filesystem::exists(target)) << c.name;
      // Checks the file left at target a second time, apart from the download call.
      EXPECT_TRUE(verify_update_package(update, settings().public_key, target)) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_NE(outcome.error().find(c.reason), std::string::npos) << c.name << " → " << outcome.error();
      // A refused package must not remain at target.
      EXPECT_FALSE(std::filesystem::exists(target)) << c.name << ": an unverified package was left behind";
    }
  }
}

TEST_F(UpdaterTest, PackageDownloadFailuresAndPlainHttpPackagesAreRefused) {
  server_.publish(manifest("1.1.0"));
  auto checked = check_for_update(settings(), server_.fetcher());
  ASSERT_TRUE(checked && checked->update);
  testing::TempDir dir;
  int downloads = 0;
  PackageDownloader failing = [&](const std::string&,
                                  const std::filesystem::path& file) -> Expected<DownloadedPackage> {
    ++downloads;
    (void)write_whole_file(file, "partial");
    return fail("HTTP Error: 404 Not Found");
  };
  auto failed = download_verified_package(*checked->update, settings().public_key, failing, dir / "setup.exe");
  ASSERT_FALSE(failed);
  // The downloader's error is kept word for word after the prefix.
  EXPECT_EQ(failed.error(), "Cannot download the update package: HTTP Error: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(dir / "setup.exe"));

  AvailableUpdate http = *checked->update;
  http.url = "http://updates.test/setup.exe";
  // Reuses the failing downloader; the count staying at 1 shows that the http package address is
  // refused before any download.
  auto refused = download_verified_package(http, settings().public_key, failing, dir / "setup.exe");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("package address is not https"), std::string::npos) << refused.error();
  EXPECT_EQ(downloads, 1);
}

// What the signature says the release is must be what the manifest offers:
// otherwise an older signed release, or another platform's, could be
// installed as the announced version.
TEST_F(UpdaterTest, TheSignedClaimMustMatchTheManifestAndThisProgram) {
  struct Case {
    const char* name;
    std::string comment;
    std::string error;  // empty: accepted
  };
  // Each field is checked: the version against the manifest, the platform against this program,
  // the file name against the last part of the package address, and the product name. A comment
  // must have exactly four fields split by single spaces, a version that parses and a bare file
  // name; anything else is unrecognized.
  const std::vector<Case> cases = {
      {"the release's own claim", testing::release_comment("1.1.0", "windows-x86_64", "setup-1.1.0.exe"), ""},
      {"an older release replayed", testing::release_comment("1.0.8", "windows-x86_64", "setup-1.1.0.exe"),
       "更新包签名中的版本是 \"1.0.8\"，与更新清单中的版本 \"1.1.0\" 不符"},
      {"another platform's package", testing::release_comment("1.1.0", "linux-x86_64", "setup-1.1.0.exe"),
       "更新包签名中的平台是 \"linux-x86_64\"，与本程序的平台 \"windows-x86_64\" 不符"},
      {"another file", testing::release_comment("1.1.0", "windows-x86_64", "setup-1.0.8.exe"),
       "更新包签名中的文件名是 \"setup-1.0.8.exe\"，与更新清单中的文件名 \"setup-1.1.0.exe\" 不符"},
      {"another product", "other-tool 1.1.0 windows-x86_64 setup-1.1.0.exe",
       "更新包签名中的产品是 \"other-tool\"，与本程序 \"korvalinde-toolkit\" 不符"},
      {"minisign's default comment", "timestamp:1767225600\tfile:setup-1.1.0.exe", "更新包签名中的发布说明无法识别"},
      {"a fifth field", testing::release_comment("1.1.0", "windows-x86_64", "setup-1.1.0.exe") + " extra",
       "更新包签名中的发布说明无法识别"},
      {"two spaces", "korvalinde-toolkit  1.1.0 windows-x86_64 setup-1.1.0.exe", "更新包签名中的发布说明无法识别"},
      {"not a version", testing::release_comment("1.1", "windows-x86_64", "setup-1.1.0.exe"),
       "更新包签名中的发布说明无法识别"},
      {"a path for a name", testing::release_comment("1.1.0", "windows-x86_64", "../setup-1.1.0.exe"),
       "更新包签名中的发布说明无法识别"},
      {"empty", "", "更新包签名中的发布说明无法识别"},
  };
  // The signature starts empty and is filled per case. The last two fields give the platform and
  // the running version the claim is judged against.
  AvailableUpdate update{"1.1.0", "", std::nullopt, kPackageUrl, "", "windows-x86_64", "1.0.9"};
  for (const Case& c : cases) {
    testing::SignOptions options;
    options.trusted_comment = c.comment;
    // Signed with the default prehashed algorithm, so only the trusted comment differs between
    // cases.
    update.signature = to_base64(signer_.sign(kPackage, options));
    auto claimed = check_release_claim(update, settings().public_key);
    if (c.error.empty()) {
      EXPECT_TRUE(claimed) << c.name << ": " << claimed.error();
    } else {
      ASSERT_FALSE(claimed) << c.name;
      EXPECT_THAT(claimed.error(), ::testing::HasSubstr(c.error)) << c.name;
    }
    // The check of a published manifest refuses the same claims.
    Json published = manifest("1.1.0");
    published["platforms"]["windows-x86_64"]["signature"] = update.signature;
    server_.publish(published);
    auto checked = check_for_update(settings(), server_.fetcher());
    // check_for_update accepts exactly the comments that check_release_claim accepts.
    EXPECT_EQ(bool(checked), c.error.empty()) << c.name;
  }

  // Not newer than the running version, though the manifest agrees.
  AvailableUpdate same = update;
  // Version, file name and platform all agree with the manifest, yet 1.0.9 is not newer than the
  // running 1.0.9, so the claim fails.
  same.version = "1.0.9";
  same.url = "https://updates.test/Korvalinde_Toolkit/setup-1.0.9.exe";
  same.signature = to_base64(signer_.sign_release(kPackage, "1.0.9", "windows-x86_64", "setup-1.0.9.exe"));
  auto not_newer = check_release_claim(same, settings().public_key);
  ASSERT_FALSE(not_newer);
  EXPECT_EQ(not_newer.error(), "更新包签名中的版本 \"1.0.9\" 不比当前版本 1.0.9 新");

  // A comment altered after signing fails its global signature.
  std::string altered = signer_.sign_release(kPackage, "1.0.8", "windows-x86_64", "setup-1.1.0.exe");
  // Base64 lines hold no spaces, so the first " 1.0.8 " is in the trusted comment. Both strings
  // are 7 characters, so the layout stays intact while the global signature no longer matches.
  altered.replace(altered.find(" 1.0.8 "), 7, " 1.1.0 ");
  update.signature = to_base64(altered);
  auto forged = check_release_claim(update, settings().public_key);
  ASSERT_FALSE(forged);
  EXPECT_THAT(forged.error(), ::testing::HasSubstr("trusted comment"));
}

// An older release's genuine package and signature, offered as the new
// version, is refused before it is fetched.
TEST_F(UpdaterTest, AReplayedOlderPackageIsNeitherDownloadedNorVerified) {
  const std::string old_package = "the installer of an older release";
  // The address and signature really belong to 1.0.8, but the manifest version says 1.1.0.
  AvailableUpdate update{"1.1.0",
                         "",
                         std::nullopt,
                         "https://updates.test/Korvalinde_Toolkit/setup-1.0.8.exe",
                         to_base64(signer_.sign_release(old_package, "1.0.8", "windows-x86_64", "setup-1.0.8.exe")),
                         "windows-x86_64",
                         "1.0.9"};
  testing::TempDir dir;
  int downloads = 0;
  PackageDownloader download = [&](const std::string& url,
                                   const std::filesystem::path& file) -> Expected<DownloadedPackage> {
    ++downloads;
    if (auto written = write_whole_file(file, old_package); !written) return std::move(written).take_error();
    return DownloadedPackage{url};
  };
  auto refused = download_verified_package(update, settings().public_key, download, dir / "setup.exe");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("更新包签名中的版本是 \"1.0.8\""));
  // The claim is judged from the signature text alone, so no download happens and no file is
  // created.
  EXPECT_EQ(downloads, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "setup.exe"));
}

TEST(PackageFileName, IsTheLastPartOfTheAddressPath) {
  // Query and fragment are cut off. A path ending in a slash, or no path at all, gives an empty
  // name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://u.test/a/b/pkg-1.1.0.tar.gz", "pkg-1.1.0.tar.gz"},
      {"https://u.test/pkg.tar.gz?stall=1000", "pkg.tar.gz"},
      {"https://u.test/pkg.tar.gz#part", "pkg.tar.gz"},
      {"https://u.test/dir/", ""},
      {"https://u.test", ""},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(package_file_name(url), name) << url;
}

TEST(UpdateSettingsTest, ComeFromTheBuild) {
  // These values come from the build, so only their form is checked: an https endpoint, a running
  // version that parses, and a known platform name.
  UpdateSettings settings = build_update_settings();
  EXPECT_TRUE(is_https_url(settings.endpoint)) << settings.endpoint;
  EXPECT_TRUE(parse_version(settings.running_version)) << settings.running_version;
  EXPECT_THAT(settings.platform_name,
              ::testing::AnyOf("windows-x86_64", "windows-aarch64", "linux-x86_64", "linux-aarch64"));
}

}  // namespace
}  // namespace korvalinde
