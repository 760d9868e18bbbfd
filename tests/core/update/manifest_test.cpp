/*
 * Tests parse_manifest, which turns a JSON body from the network into a ReleaseManifest for one
 * platform, here kPlatform. The helpers build a base manifest with version, notes and date, merge
 * in each test's members, serialize it and parse the text back, so every test goes through the
 * same text path a downloaded body takes. The cases cover which package is chosen, optional
 * fields, the https rule for package addresses, RFC 3339 dates, refusal of malformed or oversized
 * bodies, and the shortening of quoted values in error messages.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace korvalinde {
namespace {

// Every parse in this file asks for this platform's package, so entries under other platform keys
// must be ignored.
constexpr const char* kPlatform = "windows-x86_64";

// One package entry: the url and signature pair that a platform entry or the manifest's top level
// carries.
Json package(const std::string& url, const std::string& signature) {
  return Json{{"url", url}, {"signature", signature}};
}

Json manifest_with(Json members) {
  Json manifest = {{"version", "1.1.0"}, {"notes", "Faster downloads"}, {"pub_date", "2026-01-01T12:00:00Z"}};
  // Json::update overwrites keys of the base with those in members, so a test can replace notes or
  // pub_date with null, or add url, signature and platforms.
  manifest.update(members);
  return manifest;
}

// Dumps to text so the parser sees a byte string, as it would from the network, rather than an
// already built Json.
Expected<ReleaseManifest> parse(const Json& manifest) { return parse_manifest(manifest.dump(), kPlatform); }

TEST(ManifestTest, ReadsVersionNotesDateAndThisPlatformsPackage) {
  // Two platforms are present and only the kPlatform entry may be taken, which shows the choice is
  // made by key.
  auto manifest = parse(manifest_with({{"platforms",
                                        {{"linux-x86_64", package("https://u.test/l.AppImage", "sig-l")},
                                         {kPlatform, package("https://u.test/w.exe", "sig-w")}}}}));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version_text, "1.1.0");
  // version_text keeps the string as given, while version holds its parsed parts; "1.1.0" gives
  // minor 1.
  EXPECT_EQ(manifest->version.minor, 1u);
  EXPECT_EQ(manifest->notes, "Faster downloads");
  EXPECT_EQ(manifest->pub_date, "2026-01-01T12:00:00Z");
  EXPECT_EQ(manifest->url, "https://u.test/w.exe");
  EXPECT_EQ(manifest->signature, "sig-w");
}

TEST(ManifestTest, ChoosesThePackage) {
  const Json top_level = package("https://u.test/top.exe", "sig-top");
  struct Case {
    const char* name;
    Json members;
    std::string url;  // empty: refused
  };
  // Rules pinned by this table: a kPlatform entry wins over the top level; otherwise the top-level
  // url and signature are used, but only as a complete pair; a platform entry that lacks a field
  // is refused rather than completed from the top level; a null platforms member counts as absent.
  const std::vector<Case> cases = {
      {"top level only", top_level, "https://u.test/top.exe"},
      {"platform entry beats top level",
       {{"platforms", {{kPlatform, package("https://u.test/w.exe", "s")}}},
        {"url", "https://u.test/top.exe"},
        {"signature", "sig-top"}},
       "https://u.test/w.exe"},
      {"other platforms only, top level fallback",
       {{"platforms", {{"linux-x86_64", package("https://u.test/l", "s")}}},
        {"url", "https://u.test/top.exe"},
        {"signature", "sig-top"}},
       "https://u.test/top.exe"},
      {"other platforms only, no fallback", {{"platforms", {{"linux-x86_64", package("https://u.test/l", "s")}}}}, ""},
      {"null platforms, top level",
       {{"platforms", nullptr}, {"url", "https://u.test/top.exe"}, {"signature", "s"}},
       "https://u.test/top.exe"},
      {"nothing at all", Json::object(), ""},
      {"top level url without signature", {{"url", "https://u.test/top.exe"}}, ""},
      {"top level signature without url", {{"signature", "s"}}, ""},
      {"platform entry without signature is not patched from the top level",
       {{"platforms", {{kPlatform, {{"url", "https://u.test/w.exe"}}}}},
        {"url", "https://u.test/top.exe"},
        {"signature", "sig-top"}},
       ""},
  };
  for (const Case& c : cases) {
    auto manifest = parse(manifest_with(c.members));
    // An empty expected url marks a case the parser must refuse with the general manifest prefix
    // in its message.
    if (c.url.empty()) {
      ASSERT_FALSE(manifest) << c.name;
      EXPECT_NE(manifest.error().find("Invalid update manifest"), std::string::npos) << manifest.error();
    } else {
      ASSERT_TRUE(manifest) << c.name << ": " << manifest.error();
      EXPECT_EQ(manifest->url, c.url) << c.name;
    }
  }
}

TEST(ManifestTest, NotesAndDateAreOptional) {
  Json manifest = {{"version", "1.1.0"}, {"url", "https://u.test/a.exe"}, {"signature", "s"}};
  // There are two variants: notes and pub_date left out entirely, and both set to null. Each must
  // parse as empty notes and no date.
  for (Json variant : {manifest, manifest_with({{"notes", nullptr}, {"pub_date", nullptr}})}) {
    // Adds url and signature, which the second variant otherwise lacks; for the first variant it
    // rewrites the same values.
    variant.update(package("https://u.test/a.exe", "s"));
    auto parsed = parse(variant);
    ASSERT_TRUE(parsed) << variant.dump() << ": " << parsed.error();
    EXPECT_EQ(parsed->notes, "");
    // pub_date tests false here, so both absence and null map to no date rather than to an empty
    // string.
    EXPECT_FALSE(parsed->pub_date) << variant.dump();
  }
}

TEST(ManifestTest, PackageAddressMustBeHttps) {
  struct Case {
    const char* url;
    bool accepted;
  };
  // Accepted: the https scheme in any letter case, with or without a port or query. Refused: other
  // schemes, a single slash, an empty host, a space or a newline in the address, leading
  // whitespace, and scheme-relative or bare addresses.
  const std::vector<Case> cases = {
      {"https://u.test/a.exe", true},
      {"HTTPS://u.test/a.exe", true},
      {"https://u.test:8443/a?x=1", true},
      {"http://u.test/a.exe", false},
      {"ftp://u.test/a.exe", false},
      {"https:/u.test/a.exe", false},
      {"https://", false},
      {"https:///a.exe", false},
      {"https://u.test/a b.exe", false},
      {" https://u.test/a.exe", false},
      {"//u.test/a.exe", false},
      {"u.test/a.exe", false},
      {"https://u.test/a\n.exe", false},
      {"file:///C:/a.exe", false},
  };
  for (const Case& c : cases) {
    // Checks the predicate directly and then through the parser, which must refuse a bad top-level
    // url with a "not https" reason.
    EXPECT_EQ(is_https_url(c.url), c.accepted) << c.url;
    auto manifest = parse(manifest_with(package(c.url, "s")));
    EXPECT_EQ(bool(manifest), c.accepted) << c.url;
    if (!c.accepted) {
      EXPECT_NE(manifest.error().find("not https"), std::string::npos) << manifest.error();
    }
  }
}

TEST(ManifestTest, PublicationDateMustBeAnRfc3339DateTime) {
  // The valid forms include a leap day, a leap second of 60, lowercase t and z, fractional
  // seconds, and offsets up to +23:59.
  const std::vector<std::string> valid = {
      "2026-01-01T12:00:00Z", "2024-02-29T00:00:00+01:00", "2026-05-01t12:30:00.123456z",
      "2016-12-31T23:59:60Z", "2000-02-29T23:59:59-12:30", "1999-12-31T00:00:00.5+23:59",
  };
  // Refused: a bare date, a time with no zone, February 29 in a non-leap year (including a century
  // year not divisible by 400), day 31 in a 30-day month, out-of-range fields, an offset without a
  // colon or of 24 hours, an empty fraction, trailing text, a space as separator, short fields and
  // an HTTP-style date.
  const std::vector<std::string> invalid = {
      "",
      "2026-01-01",
      "2026-01-01T12:00:00",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T12:60:00Z",
      "2026-01-01T12:00:61Z",
      "2026-01-01T12:00:00+0100",
      "2026-01-01T12:00:00+24:00",
      "2026-01-01T12:00:00.Z",
      "2026-01-01T12:00:00Zjunk",
      "2026-01-01 12:00:00Z",
      "26-01-01T12:00:00Z",
      "2026-1-01T12:00:00Z",
      "Thu, 01 Jan 2026 12:00:00 GMT",
  };
  auto parse_dated = [](const std::string& date) {
    Json manifest = manifest_with(package("https://u.test/a.exe", "s"));
    // Set after manifest_with so the date under test replaces the default one.
    manifest["pub_date"] = date;
    return parse(manifest);
  };
  for (const std::string& date : valid) {
    auto manifest = parse_dated(date);
    ASSERT_TRUE(manifest) << date << ": " << manifest.error();
    // The accepted text is kept exactly as given, not normalized.
    EXPECT_EQ(manifest->pub_date, date);
  }
  for (const std::string& date : invalid) {
    auto manifest = parse_dated(date);
    ASSERT_FALSE(manifest) << "accepted \"" << date << "\"";
    EXPECT_NE(manifest.error().find("\"pub_date\" is not an RFC 3339 date-time"), std::string::npos)
        << manifest.error();
  }
}

// Bodies from the network: any size and shape is refused with a reason, never
// a crash or an exception.
TEST(ManifestTest, RefusesHostileBodies) {
  const std::string good_package = R"("url":"https://u.test/a.exe","signature":"s")";
  struct Case {
    std::string body;
    std::string reason;
  };
  // Each reason is matched as a substring of the message. A byte that is not valid UTF-8 inside a
  // string counts as not JSON. A null version is reported the same way as an absent one. Brackets
  // that balance but nest 100000 deep get their own reason. The last case has notes alone of
  // kMaxManifestBytes bytes, so the whole body exceeds the limit by the other members.
  const std::vector<Case> cases = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"{\"version\":\"1.1.0\",}", "not JSON"},
      {"{\"version\":\"1.1.0\xff\"," + good_package + "}", "not JSON"},
      {"[]", "not a JSON object"},
      {"\"1.1.0\"", "not a JSON object"},
      {"42", "not a JSON object"},
      {"null", "not a JSON object"},
      {"{" + good_package + "}", "no \"version\""},
      {"{\"version\":null," + good_package + "}", "no \"version\""},
      {"{\"version\":110," + good_package + "}", "\"version\" is not a string"},
      {"{\"version\":\"1.1\"," + good_package + "}", "Invalid version \"1.1\""},
      {"{\"version\":\"1.1.0\",\"notes\":[]," + good_package + "}", "\"notes\" is not a string"},
      {"{\"version\":\"1.1.0\",\"pub_date\":20260101," + good_package + "}", "\"pub_date\" is not a string"},
      {"{\"version\":\"1.1.0\",\"platforms\":[]," + good_package + "}", "\"platforms\" is not an object"},
      {"{\"version\":\"1.1.0\",\"platforms\":{\"windows-x86_64\":\"https://u.test/a.exe\"}}", "is not an object"},
      {"{\"version\":\"1.1.0\",\"platforms\":{\"windows-x86_64\":{\"url\":1,\"signature\":\"s\"}}}",
       "\"url\" is not a string"},
      {"{\"version\":\"1.1.0\",\"url\":\"https://u.test/a.exe\",\"signature\":{}}", "\"signature\" is not a string"},
      {std::string(100000, '[') + std::string(100000, ']'), "nested too deeply"},
      {"{\"version\":\"1.1.0\",\"notes\":\"" + std::string(kMaxManifestBytes, 'x') + "\"," + good_package + "}",
       "larger than 256 KiB"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_manifest(c.body, kPlatform);
    ASSERT_FALSE(manifest) << "accepted " << c.body.substr(0, 120);
    EXPECT_NE(manifest.error().find("Invalid update manifest: "), std::string::npos) << manifest.error();
    EXPECT_NE(manifest.error().find(c.reason), std::string::npos) << c.body.substr(0, 120) << " → " << manifest.error();
  }
}

TEST(ManifestTest, BracketsInsideStringsAreNotNesting) {
  Json manifest = manifest_with(package("https://u.test/a.exe", "s"));
  // A thousand opening brackets plus an escaped quote and a brace inside the notes string: a depth
  // check that counted brackets inside strings, or ignored the escape, would refuse this body.
  manifest["notes"] = std::string(1000, '[') + "\\\"{";
  auto parsed = parse(manifest);
  ASSERT_TRUE(parsed) << parsed.error();
  // The notes come back byte for byte.
  EXPECT_EQ(parsed->notes, manifest["notes"].get<std::string>());
}

TEST(ManifestTest, LongValuesAreShortenedInMessagesWithoutBreakingUtf8) {
  // The http scheme makes the parse fail, so the long url ends up quoted in the error message.
  Json manifest = manifest_with({{"signature", "s"}});
  // The cut at 80 bytes falls inside the first "é".
  manifest["url"] = "http://u.test/" + std::string(65, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(100, 'b');
  auto parsed = parse(manifest);
  ASSERT_FALSE(parsed);
  // The 200-byte bound shows the url is shortened in the message rather than copied whole.
  EXPECT_LT(parsed.error().size(), 200u) << parsed.error();
  EXPECT_NO_THROW((void)Json(parsed.error()).dump());  // still valid UTF-8
  // The three inputs are invalid bytes, a two-byte character that straddles byte 80, and a run of
  // continuation bytes only.
  for (std::string hostile : {std::string("\xff\xfe"), std::string(79, 'a') + "\xC3\xA9", std::string(200, '\x80')}) {
    std::string quoted = quote_for_message(hostile);
    // The bound is 80 bytes of value, plus 2 for the quote marks, plus 3 more.
    EXPECT_LE(quoted.size(), 80u + 2 + 3);
    // The quoted form must pass validate_utf8, which reports a problem as a true value, even when
    // the input itself is not valid UTF-8.
    EXPECT_FALSE(validate_utf8(quoted)) << quoted;
  }
}

}  // namespace
}  // namespace korvalinde
