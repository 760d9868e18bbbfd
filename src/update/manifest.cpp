/*
 * Parses the update server's JSON manifest into a ReleaseManifest, refusing input that is
 * oversized, nested too deeply or mistyped before any member is used. parse_manifest checks the
 * size and nesting, parses without exceptions, and then reads version, notes and pub_date through
 * optional_string, which treats a null member as absent. choose_package picks the package pair: a
 * matching entry under "platforms" must be complete on its own, and otherwise the top-level url
 * and signature are used. The date and URL validators are standalone predicates. quote_for_message
 * bounds outside text before it goes into an error message.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace korvalinde {
namespace {

using nlohmann::json;

// Every manifest error carries this prefix, so callers see one message shape whichever check
// failed.
Error invalid(std::string_view why) { return fail("Invalid update manifest: " + std::string(why)); }

// A JSON null counts as absent, so "notes": null reads as no notes rather than as a type error.
bool absent(const json& object, const char* name) {
  auto member = object.find(name);
  return member == object.end() || member->is_null();
}

// A member that must be a string when present; nullopt when absent.
Expected<std::optional<std::string>> optional_string(const json& object, const char* name, std::string_view where) {
  // `where` is put in front of the member name. For example, "the entry for linux-x86_64 " gives
  // "the entry for linux-x86_64 \"url\" is not a string". At the top level it is empty.
  if (absent(object, name)) return std::optional<std::string>();
  const json& member = object.at(name);
  if (!member.is_string()) return invalid(std::string(where) + "\"" + name + "\" is not a string");
  return std::optional<std::string>(member.get<std::string>());
}

struct PackageRef {
  std::optional<std::string> url;
  std::optional<std::string> signature;
  // A lone url or a lone signature is not enough, whichever source it comes from.
  bool complete() const { return url && signature; }
};

// A type error in either member is returned at once. Missing members are left for the caller to
// judge through complete().
Expected<PackageRef> read_package(const json& object, std::string_view where) {
  auto url = optional_string(object, "url", where);
  if (!url) return std::move(url).take_error();
  auto signature = optional_string(object, "signature", where);
  if (!signature) return std::move(signature).take_error();
  return PackageRef{std::move(*url), std::move(*signature)};
}

Expected<PackageRef> choose_package(const json& manifest, std::string_view platform_name) {
  // Skipped when "platforms" is missing or null, so control falls through to the top-level pair.
  if (!absent(manifest, "platforms")) {
    const json& platforms = manifest.at("platforms");
    if (!platforms.is_object()) return invalid("\"platforms\" is not an object");
    auto entry = platforms.find(std::string(platform_name));
    // An entry for this platform settles the choice: its errors are returned, and the top-level
    // pair is never consulted, even when it would be complete.
    if (entry != platforms.end()) {
      std::string where = "the entry for " + std::string(platform_name) + " ";
      if (!entry->is_object()) return invalid(where + "is not an object");
      auto package = read_package(*entry, where);
      if (!package) return package;
      if (!package->complete()) return invalid(where + "needs both \"url\" and \"signature\"");
      return package;
    }
  }
  // Reached when "platforms" is absent or has no key for this platform name.
  auto package = read_package(manifest, "");
  if (!package) return package;
  if (!package->complete()) {
    return invalid("no package for " + std::string(platform_name) +
                   ": neither a \"platforms\" entry nor a top-level \"url\" and \"signature\"");
  }
  return package;
}

// Reads exactly `count` digits at `at` into `value`.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // Bounds are checked before any byte is read, so callers may pass offsets past the end and
  // simply get false. count is at most 4 here, so value stays below 10000.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 and 2024 are leap years, but 1900 is not, so days_in_month(1900, 2)
  // returns 28.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must lie in 1..12, which the caller checks before this is reached.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string quote_for_message(std::string_view value) {
  constexpr std::size_t kShown = 80;
  // Each invalid byte becomes at most three; a bounded prefix is enough.
  std::string text = utf8_lossy(value.substr(0, kShown + 4));
  // Short values are returned whole. The second test catches a value whose first 84 bytes gave at
  // most 80 bytes of text but which goes on beyond them.
  if (text.size() <= kShown && value.size() <= kShown) return "\"" + text + "\"";
  std::size_t cut = std::min(kShown, text.size());
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + text.substr(0, cut) + "…\"";
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  for (char c : url) {
    // Scans the whole URL, scheme included, for spaces, control bytes and DEL.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  char first_of_host = url[kScheme.size()];
  return first_of_host != '/' && first_of_host != '?' && first_of_host != '#' && first_of_host != '@';
}

bool is_rfc3339_date_time(std::string_view text) {
  // full-date "T" partial-time time-offset:
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  // The first read_digits call proves there are at least 4 bytes, and the size test then
  // guarantees that indices up to 18 exist before any separator is indexed.
  if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // A second of 60 allows a leap second; it is not tied to any particular date.
  if (hour > 23 || minute > 59 || second > 60) return false;

  std::size_t at = 19;
  // A fraction, when present, needs at least one digit, so "…:00.Z" is refused.
  if (at < text.size() && text[at] == '.') {
    std::size_t digits_start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits_start) return false;
  }
  // A "Z" or a numeric offset is mandatory.
  if (at == text.size()) return false;
  if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-') return false;
  int offset_hour, offset_minute;
  // The numeric offset must be exactly "+HH:MM" or "-HH:MM" and must end the text. Both "+0200"
  // and "+02:00x" fail the length test.
  return text.size() == at + 6 && read_digits(text, at + 1, 2, offset_hour) && text[at + 3] == ':' &&
         read_digits(text, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Expected<ReleaseManifest> parse_manifest(std::string_view body, std::string_view platform_name) {
  // Both bounds are checked on the raw text before parsing, so the parser never works on more than
  // they allow.
  if (body.size() > kMaxManifestBytes) return invalid("larger than 256 KiB");
  if (json_nesting_depth(body) > static_cast<std::size_t>(kMaxManifestNesting)) return invalid("nested too deeply");
  // With exceptions off, malformed input yields a discarded value instead of throwing.
  json manifest = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) return invalid("not JSON");
  if (!manifest.is_object()) return invalid("not a JSON object");

  ReleaseManifest result;
  auto version = optional_string(manifest, "version", "");
  if (!version) return std::move(version).take_error();
  if (!*version) return invalid("no \"version\"");
  auto parsed = parse_version(**version);
  // The version parser's own message is wrapped with the manifest prefix.
  if (!parsed) return invalid(parsed.error());
  result.version = std::move(*parsed);
  // The text is kept exactly as published; updater compares it character by character with the
  // signed claim.
  result.version_text = std::move(**version);

  auto notes = optional_string(manifest, "notes", "");
  if (!notes) return std::move(notes).take_error();
  // An absent or null "notes" member becomes an empty string.
  result.notes = notes->value_or("");

  auto pub_date = optional_string(manifest, "pub_date", "");
  if (!pub_date) return std::move(pub_date).take_error();
  if (*pub_date && !is_rfc3339_date_time(**pub_date)) {
    return invalid("\"pub_date\" is not an RFC 3339 date-time: " + quote_for_message(**pub_date));
  }
  result.pub_date = std::move(*pub_date);

  // choose_package returns only complete pairs, so url and signature are both set below.
  auto package = choose_package(manifest, platform_name);
  if (!package) return std::move(package).take_error();
  if (!is_https_url(*package->url))
    return invalid("the package address is not https: " + quote_for_message(*package->url));
  result.url = std::move(*package->url);
  result.signature = std::move(*package->signature);
  return result;
}

}  // namespace korvalinde
