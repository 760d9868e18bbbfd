/*
 * Tests the minisign support: parsing the base64 public-key setting and signature files, printing
 * key ids, and verifying packages in memory and from disk. TestSigner makes keys and signature
 * files. verify_both_ways runs each verification through both verify_signature and
 * verify_file_signature and requires the same outcome and message from each. The cases cover both
 * signature algorithms, CRLF and base64 signature forms, chunked pre-hashing of large files, the
 * size limit on legacy verification, and a distinct refusal message for each kind of mismatch or
 * malformed input.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "temp_dir.h"
#include "test_signer.h"

namespace korvalinde {
namespace {

using testing::SignOptions;
using testing::TestSigner;
using testing::to_base64;

const std::string kPackage = "MZ\x90\0 the installer of the next release\n";

// Views the string's bytes without copying, so the span is valid only while text lives.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// On a bad setting this records a test failure and returns a default key, so the caller goes on
// and fails at its own checks.
MinisignPublicKey key_of(const TestSigner& signer) {
  auto key = parse_public_key_setting(signer.public_key_setting());
  EXPECT_TRUE(key) << key.error();
  return key ? *key : MinisignPublicKey{};
}

MinisignSignature parsed_signature(const std::string& file) {
  auto signature = parse_signature_file(file);
  EXPECT_TRUE(signature) << signature.error();
  return signature ? *signature : MinisignSignature{};
}

// Verifies in memory and from a file; both must give the same answer.
Expected<void> verify_both_ways(const std::string& signature_file, const MinisignPublicKey& key,
                                const std::string& data) {
  MinisignSignature signature = parsed_signature(signature_file);
  auto in_memory = verify_signature(signature, key, bytes_of(data));
  testing::TempDir dir;
  EXPECT_TRUE(write_whole_file(dir / "package.exe", data));
  auto from_file = verify_file_signature(signature, key, dir / "package.exe");
  // The two results must agree, and on failure their messages must match too, so callers see the
  // same text from either path.
  EXPECT_EQ(bool(in_memory), bool(from_file));
  if (!in_memory) {
    EXPECT_EQ(in_memory.error(), from_file.error());
  }
  // Returns the file-based result, which the calling test checks.
  return from_file;
}

TEST(MinisignTest, PublicKeySettingRoundTrip) {
  TestSigner signer;
  std::string setting = signer.public_key_setting();
  EXPECT_EQ(setting.size(), kPublicKeySettingLength);
  auto key = parse_public_key_setting(setting);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id, signer.key_id());
  // The key really is the signer's: its signatures verify with it.
  EXPECT_TRUE(verify_both_ways(signer.sign(kPackage), *key, kPackage));

  // minisign's own comment has no colon; the setting is still 152 characters.
  std::string file = signer.public_key_file();
  // Offset 3 from the start of "key: " is the colon, so this drops only that one character.
  file.erase(file.find("key: ") + 3, 1);
  std::string minisign_setting = to_base64(file);
  EXPECT_EQ(minisign_setting.size(), kPublicKeySettingLength);
  auto same_key = parse_public_key_setting(minisign_setting);
  ASSERT_TRUE(same_key) << same_key.error();
  // Only the untrusted comment differs, so the decoded key bytes must be identical.
  EXPECT_EQ(same_key->key, key->key);
}

TEST(MinisignTest, KeyIdIsPrintedAsMinisignDoes) {
  // The eight bytes are printed in reverse order as uppercase hex, so the last byte, EF, comes
  // first.
  EXPECT_EQ(key_id_text({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}), "EFCDAB8967452301");
}

TEST(MinisignTest, RefusesMalformedKeySettings) {
  TestSigner signer;
  std::string file = signer.public_key_file();
  std::string comment = file.substr(0, file.find('\n') + 1);
  std::string key_line = file.substr(comment.size());
  struct Case {
    std::string setting;
    std::string reason;
  };
  // Each setting fails a different check: empty input, bad outer base64 (dropping the first
  // character breaks the encoding), a wrong line count, a first line that is not an untrusted
  // comment, bad inner base64, a key blob of the wrong size (it must be the two-byte tag "Ed" plus
  // 40 bytes, 42 in all), a wrong tag, and an oversized setting.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"not base64!", "not base64"},
      {signer.public_key_setting().substr(1), "not base64"},
      {to_base64(key_line), "two lines"},
      {to_base64(file + "extra\n"), "two lines"},
      {to_base64("comment\n" + key_line), "untrusted comment"},
      {to_base64(comment + "RWQ!\n"), "key line is not base64"},
      {to_base64(comment + to_base64("Ed" + std::string(39, 'k')) + "\n"), "41 bytes instead of 42"},
      {to_base64(comment + to_base64("Ed" + std::string(41, 'k')) + "\n"), "43 bytes instead of 42"},
      {to_base64(comment + to_base64("ED" + std::string(40, 'k')) + "\n"), "not an Ed25519 key"},
      {std::string(5000, 'A'), "far too long"},
  };
  for (const Case& c : cases) {
    auto key = parse_public_key_setting(c.setting);
    ASSERT_FALSE(key) << c.setting;
    EXPECT_NE(key.error().find("Invalid update signing key: "), std::string::npos) << key.error();
    EXPECT_NE(key.error().find(c.reason), std::string::npos) << c.setting << " → " << key.error();
  }
}

TEST(MinisignTest, GoodSignaturesOfBothAlgorithmsVerify) {
  TestSigner signer;
  // Prehashed and Legacy signatures of the same data must both verify, and the parsed algorithm
  // must match the one used for signing.
  for (auto algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    std::string file = signer.sign(kPackage, {.algorithm = algorithm});
    EXPECT_EQ(parsed_signature(file).algorithm, algorithm);
    auto verified = verify_both_ways(file, key_of(signer), kPackage);
    EXPECT_TRUE(verified) << verified.error();
  }
}

TEST(MinisignTest, AcceptsWindowsLineEndingsAndTheFileAsBase64) {
  TestSigner signer;
  std::string file = signer.sign(kPackage);
  std::string crlf;
  // Rewrites every LF as CRLF.
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The second variant drops the final newline of the file.
  for (const std::string& variant : {crlf, file.substr(0, file.size() - 1)}) {
    EXPECT_TRUE(verify_both_ways(variant, key_of(signer), kPackage));
  }
  // parse_signature_base64 takes the whole signature file encoded as one base64 string, the form
  // the release signing step prints and an update carries.
  auto from_base64 = parse_signature_base64(to_base64(file));
  ASSERT_TRUE(from_base64) << from_base64.error();
  EXPECT_TRUE(verify_signature(*from_base64, key_of(signer), bytes_of(kPackage)));
}

// A package larger than one read, so the pre-hash runs over several chunks.
TEST(MinisignTest, PrehashedFilesAreReadInChunksWithoutALimit) {
  TestSigner signer;
  std::string large;
  // Appends numbers until the content passes 300 KiB, so reading the file takes several reads.
  for (int i = 0; large.size() < 300 * 1024; ++i) large += std::to_string(i * 7919) + ",";
  testing::TempDir dir;
  ASSERT_TRUE(write_whole_file(dir / "large.exe", large));
  MinisignSignature signature = parsed_signature(signer.sign(large));
  // A max_legacy_bytes of 16 is far below the file size, yet the prehashed signature still
  // verifies, because the limit applies to legacy signatures.
  EXPECT_TRUE(verify_file_signature(signature, key_of(signer), dir / "large.exe", /*max_legacy_bytes=*/16));
  // Changing the last byte, which sits in the final chunk, must break verification; this shows the
  // whole file is hashed.
  large.back() = ';';
  ASSERT_TRUE(write_whole_file(dir / "large.exe", large));
  EXPECT_FALSE(verify_file_signature(signature, key_of(signer), dir / "large.exe"));
}

TEST(MinisignTest, LegacySignaturesAreRefusedAboveTheSizeLimit) {
  TestSigner signer;
  testing::TempDir dir;
  ASSERT_TRUE(write_whole_file(dir / "package.exe", kPackage));
  MinisignSignature signature = parsed_signature(signer.sign(kPackage, {.algorithm = SignatureAlgorithm::Legacy}));
  // The limit is inclusive: exactly the package size passes, and one byte less is refused with a
  // legacy-algorithm reason.
  EXPECT_TRUE(verify_file_signature(signature, key_of(signer), dir / "package.exe", kPackage.size()));
  auto refused = verify_file_signature(signature, key_of(signer), dir / "package.exe", kPackage.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("legacy algorithm"), std::string::npos) << refused.error();
}

TEST(MinisignTest, EveryMismatchIsRefusedWithItsOwnReason) {
  TestSigner signer;
  TestSigner stranger;
  const MinisignPublicKey key = key_of(signer);
  // The expected text when a different key signed names the signature's key id first, then the key
  // id this build trusts.
  const std::string ours = "signed with key " + key_id_text(stranger.key_id()) + ", but this build trusts key " +
                           key_id_text(signer.key_id());
  MinisignKeyId altered_id = signer.key_id();
  // Flips one bit of the first byte, giving a key id that differs from ours.
  altered_id[0] ^= 0x01;

  struct Case {
    const char* name;
    std::string signature_file;
    std::string data;
    std::string reason;
  };
  for (auto algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    std::string good = signer.sign(kPackage, {.algorithm = algorithm});
    std::string broken_comment = good;
    // Replacing the colon after "timestamp" alters the trusted comment, which the global signature
    // covers.
    broken_comment.replace(broken_comment.find("timestamp:"), 10, "timestamp;");
    // A stranger signing under our key id passes the id check and then fails on the signature
    // itself. Our own signature under another id fails on the id. An empty package is reported
    // like a tampered one.
    const std::vector<Case> cases = {
        {"tampered package", good, kPackage + "!", "The update package does not match its signature"},
        {"empty package", good, "", "The update package does not match its signature"},
        {"signed by another key", stranger.sign(kPackage, {.algorithm = algorithm}), kPackage, "The update is " + ours},
        {"another key posing with our key id",
         stranger.sign(kPackage, {.algorithm = algorithm, .key_id = signer.key_id()}), kPackage,
         "The update package does not match its signature"},
        {"our signature under a wrong key id", signer.sign(kPackage, {.algorithm = algorithm, .key_id = altered_id}),
         kPackage, "but this build trusts key " + key_id_text(signer.key_id())},
        {"altered trusted comment", broken_comment, kPackage,
         "The trusted comment of the update signature does not match its global signature"},
    };
    for (const Case& c : cases) {
      auto verified = verify_both_ways(c.signature_file, key, c.data);
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().find(c.reason), std::string::npos) << c.name << " → " << verified.error();
    }
  }
}

TEST(MinisignTest, RefusesMalformedSignatureFiles) {
  TestSigner signer;
  std::string good = signer.sign(kPackage);
  std::vector<std::string> lines;
  // Splits on LF. The file ends with a newline, so no trailing empty piece remains and exactly
  // four lines result.
  for (std::size_t start = 0, end; (end = good.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(good.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u);
  auto joined = [](std::vector<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) text += part + "\n";
    return text;
  };
  auto with_line = [&](std::size_t index, std::string line) {
    std::vector<std::string> copy = lines;
    copy[index] = std::move(line);
    return joined(copy);
  };
  // A well-formed signature blob of algorithm tag, 8-byte key id and 64-byte signature, 74 bytes
  // in all, from which the off-by-one variants are cut.
  std::string signature_bytes = std::string(kPrehashedAlgorithm) + std::string(8, 'i') + std::string(64, 's');
  struct Case {
    std::string file;
    std::string reason;
  };
  // Each case breaks one rule. The file must have exactly four lines: an untrusted comment first,
  // a 74-byte base64 signature with a known tag second, a trusted comment third, and a 64-byte
  // base64 global signature fourth. A file of kMaxSignatureFileBytes + 1 newlines is reported as
  // too long rather than as a wrong line count.
  const std::vector<Case> cases = {
      {"", "four lines"},
      {joined({lines[0], lines[1], lines[2]}), "four lines"},
      {good + "fifth\n", "four lines"},
      {with_line(0, "comment: x"), "first line is not an untrusted comment"},
      {with_line(1, "%%%"), "signature line is not base64"},
      {with_line(1, to_base64(signature_bytes.substr(1))), "73 bytes instead of 74"},
      {with_line(1, to_base64(signature_bytes + "x")), "75 bytes instead of 74"},
      {with_line(1, to_base64("Ex" + signature_bytes.substr(2))), "unknown signature algorithm"},
      {with_line(2, "trusted: x"), "third line is not a trusted comment"},
      {with_line(3, "***"), "global signature is not base64"},
      {with_line(3, to_base64(std::string(63, 'g'))), "63 bytes instead of 64"},
      {std::string(kMaxSignatureFileBytes + 1, '\n'), "too long"},
  };
  for (const Case& c : cases) {
    auto signature = parse_signature_file(c.file);
    ASSERT_FALSE(signature) << c.file;
    EXPECT_NE(signature.error().find("Invalid update signature: "), std::string::npos) << signature.error();
    EXPECT_NE(signature.error().find(c.reason), std::string::npos) << c.file << " → " << signature.error();
  }
  // The base64 entry point reports its own decoding error.
  auto not_base64 = parse_signature_base64("dW50cnVzdGVk!");
  ASSERT_FALSE(not_base64);
  EXPECT_NE(not_base64.error().find("not base64"), std::string::npos) << not_base64.error();
}

TEST(MinisignTest, MissingPackageIsReportedWithTheSystemsText) {
  TestSigner signer;
  testing::TempDir dir;
  auto verified = verify_file_signature(parsed_signature(signer.sign(kPackage)), key_of(signer), dir / "missing.exe");
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("Cannot read the update package: "), std::string::npos) << verified.error();
  // The message carries the system's error code after the fixed prefix.
  EXPECT_NE(verified.error().find("(os error "), std::string::npos) << verified.error();
}

}  // namespace
}  // namespace korvalinde
