/*
 * Tests parse_version and compare_versions against semantic-version rules: precedence, ignored
 * prefix and build metadata, the parsed parts, and refusals with their reasons. parsed wraps
 * parse_version so that a parse failure counts as a test failure while the comparison loops keep
 * running.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalinde {
namespace {

// Falls back to a default Version after recording the failure, so one bad entry does not stop the
// other comparisons.
Version parsed(const std::string& text) {
  auto version = parse_version(text);
  EXPECT_TRUE(version) << text << ": " << version.error();
  return version ? *version : Version{};
}

TEST(VersionTest, OrderFollowsSemanticVersionPrecedence) {
  // Each entry ranks strictly below every later one.
  const std::vector<std::string> ascending = {"0.9.99",
                                              "1.0.0-alpha",
                                              "1.0.0-alpha.1",
                                              "1.0.0-alpha.beta",
                                              "1.0.0-beta",
                                              "1.0.0-beta.2",
                                              "1.0.0-beta.11",
                                              "1.0.0-rc.1",
                                              "1.0.0",
                                              "1.0.9-rc.1",
                                              "1.0.9",
                                              "1.0.10",
                                              "1.1.0-0",
                                              "1.1.0-1",
                                              "1.1.0-9999999999999999999999",
                                              "1.1.0-10000000000000000000000",
                                              "1.1.0-a",
                                              "1.1.0",
                                              "1.10.0",
                                              "2.0.0",
                                              "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Comparing the indexes gives the expected std::strong_ordering, including equal on the
      // diagonal.
      auto expected = i <=> j;
      EXPECT_EQ(compare_versions(parsed(ascending[i]), parsed(ascending[j])), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(VersionTest, LeadingVAndBuildMetadataDoNotChangePrecedence) {
  const Version running = parsed("1.0.9");
  for (const char* same : {"v1.0.9", "1.0.9+build.7", "v1.0.9+20260101.sha-1f2e"}) {
    EXPECT_EQ(compare_versions(parsed(same), running), std::strong_ordering::equal) << same;
  }
}

TEST(VersionTest, ReadsTheParts) {
  // to_string drops the leading v but keeps the prerelease and build parts; the hyphen in x-y
  // stays inside one identifier.
  Version version = parsed("v12.34.56-rc.1.x-y+build.5");
  EXPECT_EQ(version.major, 12u);
  EXPECT_EQ(version.minor, 34u);
  EXPECT_EQ(version.patch, 56u);
  EXPECT_EQ(version.prerelease, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version.build, "build.5");
  EXPECT_EQ(version.to_string(), "12.34.56-rc.1.x-y+build.5");
}

TEST(VersionTest, RefusesInvalidVersionsWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Only one lowercase leading v is accepted, so spaces, a sign, an uppercase V or a doubled v all
  // fail the three-numbers rule. Leading zeros are refused in core numbers and in numeric
  // prerelease identifiers. A second plus and non-ASCII letters fall outside the allowed
  // characters, and any identifier over 256 characters is refused.
  const std::vector<Case> cases = {
      {"", "three numbers"},
      {"1", "three numbers"},
      {"1.0", "three numbers"},
      {"1.0.0.0", "three numbers"},
      {"1..0", "three numbers"},
      {"a.b.c", "three numbers"},
      {" 1.0.0", "three numbers"},
      {"1.0.0 ", "three numbers"},
      {"-1.0.0", "three numbers"},
      {"vv1.0.0", "three numbers"},
      {"V1.0.0", "three numbers"},
      {"01.0.0", "leading zero"},
      {"1.00.0", "leading zero"},
      {"18446744073709551616.0.0", "too large"},
      {"1.0.0-", "empty identifier"},
      {"1.0.0-a..b", "empty identifier"},
      {"1.0.0+", "empty identifier"},
      {"1.0.0-01", "leading zero"},
      {"1.0.0-r\xC3\xA9", "only 0-9"},
      {"1.0.0+a+b", "only 0-9"},
      {"1.0.0-" + std::string(300, 'a'), "longer than 256"},
  };
  for (const Case& c : cases) {
    auto version = parse_version(c.text);
    ASSERT_FALSE(version) << "accepted \"" << c.text << "\"";
    EXPECT_NE(version.error().find("Invalid version"), std::string::npos) << version.error();
    EXPECT_NE(version.error().find(c.reason), std::string::npos) << c.text << ": " << version.error();
  }
}

TEST(VersionTest, BuildMetadataMayHaveLeadingZeros) {
  // Build metadata is exempt from the leading-zero rule.
  EXPECT_TRUE(parse_version("1.0.0+001"));
  EXPECT_TRUE(parse_version("1.0.0-0a"));  // not numeric, so no leading-zero rule
}

}  // namespace
}  // namespace korvalinde
