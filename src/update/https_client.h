#pragma once
// The updater's own connections: the release manifest and the package, each
// one GET through libcurl's easy interface on the calling thread. Only https
// is spoken, on the first request and on every redirect (at most
// kMaxRedirects); certificates are always verified. Neither writes a row of
// the download history: an update is not one of the user's downloads.
#include <cstdint>
#include <string>

#include "update/updater.h"

namespace korvalinde {

struct HttpsClientOptions {
  // Extra certificate authorities (PEM file) to trust; empty: the system's.
  std::string ca_file;
  // A package longer than this is refused (and its partial file deleted).
  std::uint64_t max_package_bytes = 1024ULL * 1024 * 1024;
  // A connection that moves fewer than 1 byte per second for this long is
  // given up, so a stalled server cannot hold an update forever.
  long stall_seconds = 60;
};

ManifestFetcher make_https_manifest_fetcher(const HttpsClientOptions& options = {});
PackageDownloader make_https_package_downloader(const HttpsClientOptions& options = {});

}  // namespace korvalinde
