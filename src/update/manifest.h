#pragma once
// The release manifest the update server publishes: a JSON object with
//   "version"    the published version (required)
//   "notes"      release notes (optional)
//   "pub_date"   RFC 3339 date-time of publication (optional, checked)
//   "platforms"  { "<platform name>": { "url": …, "signature": … }, … }
//   "url", "signature"  the same pair at the top level, for a manifest
//                       without an entry for this platform
// "signature" is the base64 text of the package's minisign signature file.
// The body comes from the network and is treated as hostile: its size and
// nesting are bounded and every member's type is checked.
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "update/version.h"

namespace korvalinde {

inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;
// The manifest itself nests three levels; anything much deeper is not one.
inline constexpr int kMaxManifestNesting = 16;

struct ReleaseManifest {
  Version version;
  std::string version_text;  // as published
  std::string notes;         // empty when absent
  std::optional<std::string> pub_date;
  std::string url;        // of this platform's package, https
  std::string signature;  // base64 text of the minisign signature file
};

// Reads the manifest and picks the package for `platform_name`
// ("windows-x86_64", "linux-x86_64"). When the platform has an entry under
// "platforms", that entry alone counts and must give both `url` and
// `signature`; otherwise the top-level pair is used. A JSON null counts as
// an absent member.
Expected<ReleaseManifest> parse_manifest(std::string_view body, std::string_view platform_name);

// "https://host…" with a non-empty host and no spaces or control characters;
// the scheme is matched without regard to case.
bool is_https_url(std::string_view url);

// An address or value from outside, quoted for an error message: at most 80
// bytes, cut between characters, and valid UTF-8 whatever it held.
std::string quote_for_message(std::string_view value);

// RFC 3339 date-time: "2024-05-01T12:30:00Z", "2024-05-01t12:30:00.25+02:00";
// calendar dates and time ranges are checked (leap years, a leap second).
bool is_rfc3339_date_time(std::string_view text);

}  // namespace korvalinde
