/*
 * Decides whether a newer release is on offer, then checks, downloads and verifies its package.
 * check_for_update validates the build settings, fetches the manifest over https and parses it.
 * When decide finds a newer version, it requires the signature to name the build's key and its
 * signed trusted comment to match the manifest. That trusted comment is a four-field claim of
 * product, version, platform and file name, which check_release_claim authenticates and compares
 * field by field. The verify and download paths re-run the claim check before reading package
 * bytes. download_verified_package chains claim check, download and full signature check, and
 * deletes the target on any failure.
 */
#include "update/updater.h"

#include <algorithm>
#include <vector>

#include "download/http_status.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "update/build_settings.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/version.h"

namespace korvalinde {
namespace {

// HTTP 204 No Content, which is read as the server having nothing to offer.
constexpr long kNoContent = 204;

Error manifest_fetch_failed(std::string_view why) {
  return fail("Cannot fetch the update manifest: " + std::string(why));
}

// The signature must parse and name the build's key before an update is
// offered: one signed by another key could never be installed.
Expected<void> check_signature_names_key(const std::string& signature_base64, const MinisignPublicKey& key) {
  // Only parses the signature and compares key ids; the signature bytes themselves are not checked
  // here.
  auto signature = parse_signature_base64(signature_base64);
  if (!signature) return std::move(signature).take_error();
  return check_key_id(*signature, key);
}

// Any byte above space except DEL is allowed, so UTF-8 bytes pass while spaces, control bytes and
// DEL do not.
bool is_claim_character(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }

Error claim_mismatch(const std::string& what, const std::string& signed_value, const std::string& expected_value,
                     const std::string& expected_what) {
  // Both values are quoted, so outside text in the message stays bounded and valid UTF-8.
  return fail("更新包签名中的" + what + "是 " + quote_for_message(signed_value) + "，与" + expected_what + " " +
              quote_for_message(expected_value) + " 不符");
}

Expected<UpdateCheckResult> decide(const ReleaseManifest& manifest, const Version& running,
                                   const std::string& running_text, const std::string& platform_name) {
  // An equal or older published version is not an update; the result carries only an explanation.
  if (compare_versions(manifest.version, running) <= 0) {
    return UpdateCheckResult{
        std::nullopt, "No update: the server publishes " + manifest.version_text + " and this is " + running_text};
  }
  // Carries the running version and platform, so the later claim checks need nothing more from the
  // settings.
  return UpdateCheckResult{AvailableUpdate{manifest.version_text, manifest.notes, manifest.pub_date, manifest.url,
                                           manifest.signature, platform_name, running_text},
                           ""};
}

}  // namespace

std::string program_version_line(std::string_view version) { return "Korvalinde Toolkit " + std::string(version); }

std::string release_claim_text(const ReleaseClaim& claim) {
  return claim.product + " " + claim.version + " " + claim.platform + " " + claim.file_name;
}

Expected<ReleaseClaim> parse_release_claim(std::string_view comment) {
  const auto unreadable = [&] { return fail("更新包签名中的发布说明无法识别: " + quote_for_message(comment)); };
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = comment.find(' ', start);
    // Splits at single spaces, so two spaces in a row give an empty field that the loop below
    // refuses. For example, "P 1.2.0 linux-x86_64 pkg.zip" gives four fields.
    fields.emplace_back(comment.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() != 4) return unreadable();
  for (const std::string& field : fields) {
    if (field.empty() || !std::all_of(field.begin(), field.end(), is_claim_character)) return unreadable();
  }
  if (!parse_version(fields[1])) return unreadable();
  // The file name must be a bare name, with no path separator of either kind and no "." or "..".
  if (fields[3].find('/') != std::string::npos || fields[3].find('\\') != std::string::npos || fields[3] == "." ||
      fields[3] == "..") {
    return unreadable();
  }
  return ReleaseClaim{fields[0], fields[1], fields[2], fields[3]};
}

std::string package_file_name(std::string_view url) {
  // A URL whose path ends in /dl/pkg.zip?x=1 gives "pkg.zip". A URL with only a host, with or
  // without a trailing slash, gives "".
  const std::size_t end = url.find_first_of("?#");
  std::string_view path = url.substr(0, end);
  const std::size_t scheme = path.find("://");
  // Dropping the scheme keeps its "//" from being taken as the last slash of the path.
  if (scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";  // the host alone
  return std::string(path.substr(slash + 1));
}

Expected<void> check_release_claim(const AvailableUpdate& update, const std::string& public_key) {
  auto key = parse_public_key_setting(public_key);
  if (!key) return std::move(key).take_error();
  auto signature = parse_signature_base64(update.signature);
  if (!signature) return std::move(signature).take_error();
  // The comment's global signature is checked before the comment is parsed, so every field
  // compared below was signed by the build's key.
  if (auto authentic = verify_trusted_comment(*signature, *key); !authentic) return authentic;
  auto claim = parse_release_claim(signature->trusted_comment);
  if (!claim) return std::move(claim).take_error();
  if (claim->product != kReleaseProduct) {
    return claim_mismatch("产品", claim->product, std::string(kReleaseProduct), "本程序");
  }
  // An exact text comparison with the manifest's version string, not a numeric one.
  if (claim->version != update.version)
    return claim_mismatch("版本", claim->version, update.version, "更新清单中的版本");
  auto running = parse_version(update.running_version);
  if (!running) return std::move(running).take_error();
  auto claimed = parse_version(claim->version);
  if (!claimed) return std::move(claimed).take_error();
  // The signed version must itself be newer than the running one, in addition to matching the
  // manifest.
  if (compare_versions(*claimed, *running) <= 0) {
    return fail("更新包签名中的版本 " + quote_for_message(claim->version) + " 不比当前版本 " + update.running_version +
                " 新");
  }
  if (claim->platform != update.platform_name) {
    return claim_mismatch("平台", claim->platform, update.platform_name, "本程序的平台");
  }
  const std::string file_name = package_file_name(update.url);
  // Ties the signature to the file the manifest points at, so a signature made for another file
  // name is refused.
  if (claim->file_name != file_name) return claim_mismatch("文件名", claim->file_name, file_name, "更新清单中的文件名");
  return {};
}

UpdateSettings build_update_settings() {
  return UpdateSettings{std::string(configured_update_endpoint()), std::string(configured_update_public_key()),
                        KORVALINDE_VERSION, native_platform_name()};
}

Expected<UpdateCheckResult> check_for_update(const UpdateSettings& settings, const ManifestFetcher& fetch) {
  // An empty key marks a build without updates, which is reported as a result rather than an
  // error.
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

  // The fetcher is given the manifest size limit as its cap on the body.
  auto response = fetch(settings.endpoint, kMaxManifestBytes);
  if (!response) return manifest_fetch_failed(response.error());
  // The final address after any redirects must also be https.
  if (!is_https_url(response->final_url)) {
    return manifest_fetch_failed("redirected to an address that is not https: " +
                                 quote_for_message(response->final_url));
  }
  if (response->status == kNoContent) {
    return UpdateCheckResult{std::nullopt, "No update: the server has none to offer (HTTP 204)"};
  }
  // Any status outside 2xx other than 204 is a fetch failure.
  if (response->status < 200 || response->status > 299) {
    return manifest_fetch_failed(http_error_text(response->status));
  }

  auto manifest = parse_manifest(response->body, settings.platform_name);
  if (!manifest) return std::move(manifest).take_error();
  auto result = decide(*manifest, *running, settings.running_version, settings.platform_name);
  // Only an offered update is checked against the key and its signed claim; a "no update" result
  // skips both checks.
  if (result && result->update) {
    if (auto named = check_signature_names_key(result->update->signature, *key); !named)
      return std::move(named).take_error();
    if (auto claimed = check_release_claim(*result->update, settings.public_key); !claimed)
      return std::move(claimed).take_error();
  }
  return result;
}

Expected<void> verify_update_package(const AvailableUpdate& update, const std::string& public_key,
                                     const std::filesystem::path& package) {
  auto file = File::open(package, File::Mode::Read);
  if (!file) return fail("Cannot read the update package: " + file.error());
  // The lambda reads from the handle held by `file`, which stays open for the whole verification.
  return verify_update_stream(update, public_key, [&file](std::span<std::byte> buffer) { return file->read(buffer); });
}

Expected<void> verify_update_stream(const AvailableUpdate& update, const std::string& public_key,
                                    const SignedDataReader& read) {
  // The claim is checked first, so the stream is never read for a package whose claim is refused.
  if (auto claimed = check_release_claim(update, public_key); !claimed) return claimed;
  auto key = parse_public_key_setting(public_key);
  if (!key) return std::move(key).take_error();
  auto signature = parse_signature_base64(update.signature);
  if (!signature) return std::move(signature).take_error();
  return verify_stream_signature(*signature, *key, read);
}

Expected<void> download_package(const AvailableUpdate& update, const PackageDownloader& download,
                                const std::filesystem::path& target) {
  if (!is_https_url(update.url))
    return fail("The update package address is not https: " + quote_for_message(update.url));
  // The downloader writes to `target` and reports the final address it reached.
  auto downloaded = download(update.url, target);
  if (!downloaded) return fail("Cannot download the update package: " + downloaded.error());
  if (!is_https_url(downloaded->final_url)) {
    return fail("The update package was redirected to an address that is not https: " +
                quote_for_message(downloaded->final_url));
  }
  return {};
}

Expected<void> download_verified_package(const AvailableUpdate& update, const std::string& public_key,
                                         const PackageDownloader& download, const std::filesystem::path& target) {
  if (!is_https_url(update.url))
    return fail("The update package address is not https: " + quote_for_message(update.url));
  // A package whose claim is refused is not even fetched.
  Expected<void> outcome = check_release_claim(update, public_key);
  // Each step runs only if the one before it succeeded.
  if (outcome) outcome = download_package(update, download, target);
  if (outcome) outcome = verify_update_package(update, public_key, target);
  // Any failure, including a signature failure after a complete download, removes the target. The
  // result of the deletion itself is ignored.
  if (!outcome) (void)delete_file(target);
  return outcome;
}

}  // namespace korvalinde
