/*
 * Parses semantic version text into a Version and orders versions by precedence. parse_version
 * cuts from the right: build metadata after the first '+', then the pre-release after the first
 * '-' in what is left, then exactly three core numbers. Every failure goes through invalid, which
 * quotes the whole original text. compare_identifiers depends on parse_identifiers having refused
 * leading zeros in numeric pre-release identifiers.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>

namespace korvalinde {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Always returns at least one part and keeps empty ones: "" gives [""] and "rc." gives ["rc", ""].
// Callers therefore catch empty pieces by checking each part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

Error invalid(std::string_view text, std::string_view why) {
  return fail("Invalid version \"" + std::string(text) + "\": " + std::string(why));
}

// One of MAJOR, MINOR, PATCH: digits, no leading zero, fits 64 bits.
Expected<std::uint64_t> parse_core_number(std::string_view original, std::string_view part) {
  // Only digits reach from_chars, so " 1" and "+1" are refused here. "0" passes, while "07" fails
  // the next check.
  if (part.empty() || !all_digits(part)) return invalid(original, "MAJOR.MINOR.PATCH must be three numbers");
  if (part.size() > 1 && part[0] == '0') return invalid(original, "a number has a leading zero");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return invalid(original, "a number is too large");
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release
// carry no leading zero.
Expected<std::vector<std::string>> parse_identifiers(std::string_view original, std::string_view text,
                                                     bool numeric_needs_no_leading_zero) {
  std::vector<std::string> identifiers;
  for (std::string_view identifier : split(text, '.')) {
    if (identifier.empty()) return invalid(original, "an empty identifier");
    for (char c : identifier) {
      if (!is_identifier_char(c)) return invalid(original, "identifiers may hold only 0-9, A-Z, a-z and '-'");
    }
    // Build metadata calls this with false, so "+001" is accepted but "-rc.01" is refused. A lone
    // "0" and mixed identifiers such as "01a" pass either way.
    if (numeric_needs_no_leading_zero && identifier.size() > 1 && identifier[0] == '0' && all_digits(identifier)) {
      return invalid(original, "a numeric pre-release identifier has a leading zero");
    }
    identifiers.emplace_back(identifier);
  }
  return identifiers;
}

// Numeric identifiers carry no leading zeros, so the longer is the larger;
// comparing as text avoids any overflow.
std::strong_ordering compare_identifiers(const std::string& left, const std::string& right) {
  bool left_numeric = all_digits(left);
  bool right_numeric = all_digits(right);
  if (left_numeric && right_numeric) {
    // "9" against "10" is decided by length (1 < 2). Equal-length digit strings compare as text,
    // which matches their numeric order.
    if (left.size() != right.size()) return left.size() <=> right.size();
    return left.compare(right) <=> 0;
  }
  // A numeric identifier ranks below any non-numeric one: "1" < "alpha".
  if (left_numeric != right_numeric) return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return left.compare(right) <=> 0;
}

}  // namespace

Expected<Version> parse_version(std::string_view text) {
  if (text.size() > kMaxVersionLength) return fail("Invalid version: longer than 256 characters");
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  Version version;
  // The first '+' ends the version proper, so a '-' inside build metadata, as in "1.0.0+build-7",
  // is never read as a pre-release. The build is checked as identifiers but stored as the whole
  // text.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text, rest.substr(plus + 1), false);
    if (!build) return std::move(build).take_error();
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release, so later dashes stay inside identifiers: "1.0.0-rc-1"
  // gives ["rc-1"]. "v2.0.0-rc.1+build.5" leaves core "2.0.0", pre-release ["rc", "1"] and build
  // "build.5".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto prerelease = parse_identifiers(text, rest.substr(dash + 1), true);
    if (!prerelease) return std::move(prerelease).take_error();
    version.prerelease = std::move(*prerelease);
    rest = rest.substr(0, dash);
  }

  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return invalid(text, "MAJOR.MINOR.PATCH must be three numbers");
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_core_number(text, core[i]);
    if (!number) return std::move(number).take_error();
    *numbers[i] = *number;
  }
  return version;
}

std::strong_ordering compare_versions(const Version& left, const Version& right) {
  if (auto order = left.major <=> right.major; order != 0) return order;
  if (auto order = left.minor <=> right.minor; order != 0) return order;
  if (auto order = left.patch <=> right.patch; order != 0) return order;
  // A release ranks above every pre-release of it.
  if (left.prerelease.empty() || right.prerelease.empty()) {
    // The two emptiness flags compare as bools, and true ranks above false. So 1.0.0 > 1.0.0-rc.1,
    // and two releases compare equal.
    return left.prerelease.empty() <=> right.prerelease.empty();
  }
  // Identifiers are compared pairwise up to the shorter list; when all of those match, the longer
  // list ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  std::size_t shared = std::min(left.prerelease.size(), right.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto order = compare_identifiers(left.prerelease[i], right.prerelease[i]); order != 0) return order;
  }
  return left.prerelease.size() <=> right.prerelease.size();
}

// Never writes a leading 'v': "v1.2.3-rc.1+b" comes back as "1.2.3-rc.1+b".
std::string Version::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) text += (i == 0 ? "-" : ".") + prerelease[i];
  if (!build.empty()) text += "+" + build;
  return text;
}

}  // namespace korvalinde
