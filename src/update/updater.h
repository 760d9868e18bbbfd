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
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.h"

namespace korvalinde {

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
};

struct UpdateCheckResult {
  std::optional<AvailableUpdate> update;
  std::string reason;  // when there is no update: why, for the log
};

// Fails when the settings are unusable (a bad key, a non-https endpoint),
// when the manifest cannot be fetched or read, or when it names no package
// for this platform or a package signed by another key. A build without a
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
// key; anything short of a full match is refused with the reason.
Expected<void> verify_update_package(const AvailableUpdate& update, const std::string& public_key,
                                     const std::filesystem::path& package);

// Downloads the package into `target` and verifies it. On any failure the
// file is deleted, so nothing unverified stays where an installer could
// pick it up.
Expected<void> download_verified_package(const AvailableUpdate& update, const std::string& public_key,
                                         const PackageDownloader& download, const std::filesystem::path& target);

}  // namespace korvalinde
