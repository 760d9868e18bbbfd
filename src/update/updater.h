#pragma once
// The update decision and the package check. Nothing here opens a
// connection: the manifest fetch and the package download are handed in, so
// the transfer engine (or a test) does the networking. Every address handed
// in, and every address a fetcher says it ended at after redirects, must be
// https; plain http is refused.
//
//   settings = build_update_settings();
//   check_for_update(settings, fetch)  → no update (with the reason, for the
//                                        log) or the update found
//   download_verified_package(update, settings.public_key, download, file)
//                                      → the package on disk, its signature
//                                        checked; only then may it be run
//
// What a release is lies in its signature: minisign's trusted comment, which
// the key signs along with the package, reads
//   korvalinde-toolkit <version> <platform> <package file name>
// and an update is taken only when that claim names this product, exactly the
// manifest's version (newer than the running one), this program's platform
// and the file name at the end of the manifest's package address. So a
// manifest cannot pass off an older release, or another platform's package,
// as the version it announces.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.h"
#include "update/minisign.h"

namespace korvalinde {

// The first word of every release's signed claim.
inline constexpr std::string_view kReleaseProduct = "korvalinde-toolkit";

// What `program --version` prints: "Korvalinde Toolkit <version>". A new
// version must print this, with the version it is installed as, before it is
// switched to.
std::string program_version_line(std::string_view version);

struct ReleaseClaim {
  std::string product;
  std::string version;
  std::string platform;
  std::string file_name;
};

// The trusted comment for a release: the four fields, single spaces.
std::string release_claim_text(const ReleaseClaim& claim);
// Strict: exactly four non-empty fields split by single spaces, a version
// that parses, a file name without path separators or control characters.
Expected<ReleaseClaim> parse_release_claim(std::string_view comment);
// The last segment of the address's path (before any query or fragment): the
// package's file name as its claim names it.
std::string package_file_name(std::string_view url);

struct UpdateSettings {
  std::string endpoint;         // https address of the release manifest
  std::string public_key;       // base64 of the minisign key file; empty: no updates
  std::string running_version;  // the version this program is
  std::string platform_name;    // its key in the manifest's "platforms"
};

// This build's settings: KORVALINDE_UPDATE_ENDPOINT, KORVALINDE_UPDATE_PUBKEY,
// the program's version and the platform's name.
UpdateSettings build_update_settings();

struct FetchedResponse {
  long status = 0;
  std::string final_url;  // where the request ended after redirects
  std::string body;
};
// Gets `url`, following redirects. May stop reading the body beyond
// `max_body_bytes` (a longer body is refused anyway). Fails with the client's
// text when no answer arrived.
using ManifestFetcher = std::function<Expected<FetchedResponse>(const std::string& url, std::size_t max_body_bytes)>;

struct AvailableUpdate {
  std::string version;  // as the manifest publishes it
  std::string notes;
  std::optional<std::string> pub_date;
  std::string url;        // https address of this platform's package
  std::string signature;  // base64 of its minisign signature file
  // What the signed claim must match besides the manifest: this program's
  // platform and the version it replaces (the claim must be newer).
  std::string platform_name;
  std::string running_version;
};

// Checks the signed claim in `update.signature` (its global signature with
// the build's key, then each field) against the update; a mismatch is
// refused with a message for the user.
Expected<void> check_release_claim(const AvailableUpdate& update, const std::string& public_key);

struct UpdateCheckResult {
  std::optional<AvailableUpdate> update;
  std::string reason;  // when there is no update: why, for the log
};

// Fails when the settings are unusable (a bad key, a non-https endpoint),
// when the manifest cannot be fetched or read, or when it names no package
// for this platform, a package signed by another key, or one whose signed
// claim does not match (check_release_claim). A build without a
// key offers no update and says so in `reason`, without asking the server.
// Only a strictly newer version is an update; never a downgrade.
Expected<UpdateCheckResult> check_for_update(const UpdateSettings& settings, const ManifestFetcher& fetch);

struct DownloadedPackage {
  std::string final_url;  // where the download ended after redirects
};
// Downloads `url` into `target`, following redirects.
using PackageDownloader =
    std::function<Expected<DownloadedPackage>(const std::string& url, const std::filesystem::path& target)>;

// Checks a downloaded package against the update's signature and the build's
// key, its signed claim included; anything short of a full match is refused
// with the reason.
Expected<void> verify_update_package(const AvailableUpdate& update, const std::string& public_key,
                                     const std::filesystem::path& package);
// The same for bytes read from an already open package: the bytes checked are
// the bytes read, whatever happens to the file's name meanwhile.
Expected<void> verify_update_stream(const AvailableUpdate& update, const std::string& public_key,
                                    const SignedDataReader& read);

// The download alone: https before and after redirects, into `target`.
Expected<void> download_package(const AvailableUpdate& update, const PackageDownloader& download,
                                const std::filesystem::path& target);

// Downloads the package into `target` and verifies it. On any failure the
// file is deleted, so nothing unverified stays where an installer could
// pick it up.
Expected<void> download_verified_package(const AvailableUpdate& update, const std::string& public_key,
                                         const PackageDownloader& download, const std::filesystem::path& target);

}  // namespace korvalinde
