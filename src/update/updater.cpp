#include "update/updater.h"

#include "download/http_status.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "update/build_settings.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/version.h"

namespace korvalinde {
namespace {

constexpr long kNoContent = 204;

Error manifest_fetch_failed(std::string_view why) {
  return fail("Cannot fetch the update manifest: " + std::string(why));
}

// The signature must parse and name the build's key before an update is
// offered: one signed by another key could never be installed.
Expected<void> check_signature_names_key(const std::string& signature_base64, const MinisignPublicKey& key) {
  auto signature = parse_signature_base64(signature_base64);
  if (!signature) return std::move(signature).take_error();
  return check_key_id(*signature, key);
}

Expected<UpdateCheckResult> decide(const ReleaseManifest& manifest, const Version& running,
                                   const std::string& running_text) {
  if (compare_versions(manifest.version, running) <= 0) {
    return UpdateCheckResult{
        std::nullopt, "No update: the server publishes " + manifest.version_text + " and this is " + running_text};
  }
  return UpdateCheckResult{
      AvailableUpdate{manifest.version_text, manifest.notes, manifest.pub_date, manifest.url, manifest.signature}, ""};
}

}  // namespace

UpdateSettings build_update_settings() {
  return UpdateSettings{std::string(configured_update_endpoint()), std::string(configured_update_public_key()),
                        KORVALINDE_VERSION, native_platform_name()};
}

Expected<UpdateCheckResult> check_for_update(const UpdateSettings& settings, const ManifestFetcher& fetch) {
  if (settings.public_key.empty()) {
    return UpdateCheckResult{std::nullopt,
                             "No update: this build has no update-signing key (KORVALINDE_UPDATE_PUBKEY is empty)"};
  }
  auto key = parse_public_key_setting(settings.public_key);
  if (!key) return std::move(key).take_error();
  if (!is_https_url(settings.endpoint)) {
    return fail("The update endpoint is not an https address: " + quote_for_message(settings.endpoint));
  }
  auto running = parse_version(settings.running_version);
  if (!running) return std::move(running).take_error();

  auto response = fetch(settings.endpoint, kMaxManifestBytes);
  if (!response) return manifest_fetch_failed(response.error());
  if (!is_https_url(response->final_url)) {
    return manifest_fetch_failed("redirected to an address that is not https: " +
                                 quote_for_message(response->final_url));
  }
  if (response->status == kNoContent) {
    return UpdateCheckResult{std::nullopt, "No update: the server has none to offer (HTTP 204)"};
  }
  if (response->status < 200 || response->status > 299) {
    return manifest_fetch_failed(http_error_text(response->status));
  }

  auto manifest = parse_manifest(response->body, settings.platform_name);
  if (!manifest) return std::move(manifest).take_error();
  auto result = decide(*manifest, *running, settings.running_version);
  if (result && result->update) {
    if (auto named = check_signature_names_key(result->update->signature, *key); !named)
      return std::move(named).take_error();
  }
  return result;
}

Expected<void> verify_update_package(const AvailableUpdate& update, const std::string& public_key,
                                     const std::filesystem::path& package) {
  auto key = parse_public_key_setting(public_key);
  if (!key) return std::move(key).take_error();
  auto signature = parse_signature_base64(update.signature);
  if (!signature) return std::move(signature).take_error();
  return verify_file_signature(*signature, *key, package);
}

Expected<void> download_verified_package(const AvailableUpdate& update, const std::string& public_key,
                                         const PackageDownloader& download, const std::filesystem::path& target) {
  if (!is_https_url(update.url))
    return fail("The update package address is not https: " + quote_for_message(update.url));
  auto downloaded = download(update.url, target);
  Expected<void> outcome;
  if (!downloaded) {
    outcome = fail("Cannot download the update package: " + downloaded.error());
  } else if (!is_https_url(downloaded->final_url)) {
    outcome = fail("The update package was redirected to an address that is not https: " +
                   quote_for_message(downloaded->final_url));
  } else {
    outcome = verify_update_package(update, public_key, target);
  }
  if (!outcome) (void)delete_file(target);
  return outcome;
}

}  // namespace korvalinde
