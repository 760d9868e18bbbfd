#pragma once
// Semantic versions ("1.2.3", "v2.0.0-rc.1+build.5") and their precedence:
// the core numbers in order, then a pre-release ranks below its release, and
// pre-release identifiers compare one by one (numbers by value, below any
// word, words by ASCII order, a shorter list first). Build metadata is kept
// for display but never affects precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace korvalinde {

// Longer version texts are refused outright: no release needs one.
inline constexpr std::size_t kMaxVersionLength = 256;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // empty for a release
  std::string build;                    // after "+", without it

  std::string to_string() const;
};

// A leading "v" is accepted. Failures say what is wrong with which text.
Expected<Version> parse_version(std::string_view text);

// Precedence only: versions that differ in build metadata compare equal.
std::strong_ordering compare_versions(const Version& left, const Version& right);

}  // namespace korvalinde
