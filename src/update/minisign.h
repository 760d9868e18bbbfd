#pragma once
// minisign public keys and signatures, checked with Ed25519 and BLAKE2b.
//
// Public-key file (two lines):
//   untrusted comment: <text>
//   base64( "Ed" | key id (8) | Ed25519 public key (32) )
// The build setting holds that whole file as base64 once more (152
// characters).
//
// Signature file (four lines):
//   untrusted comment: <text>
//   base64( algorithm (2) | key id (8) | Ed25519 signature (64) )
//   trusted comment: <text>
//   base64( global signature (64) )
// Algorithm "ED" signs the BLAKE2b-512 hash of the file (pre-hashed, read in
// chunks); the legacy "Ed" signs the file itself, which must then be read
// whole, so legacy signatures are accepted only for files up to
// kMaxLegacySignedBytes. The global signature covers the file's signature
// followed by the trusted comment's text, so that comment cannot be altered.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace korvalinde {

inline constexpr std::size_t kMinisignAlgorithmBytes = 2;
inline constexpr std::size_t kMinisignKeyIdBytes = 8;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kBlake2b512Bytes = 64;
// Decoded key line: algorithm, key id, key.
inline constexpr std::size_t kMinisignKeyLineBytes =
    kMinisignAlgorithmBytes + kMinisignKeyIdBytes + kEd25519PublicKeyBytes;
// Decoded signature line: algorithm, key id, signature.
inline constexpr std::size_t kMinisignSignatureLineBytes =
    kMinisignAlgorithmBytes + kMinisignKeyIdBytes + kEd25519SignatureBytes;
inline constexpr std::string_view kLegacyAlgorithm = "Ed";
inline constexpr std::string_view kPrehashedAlgorithm = "ED";
inline constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// The public-key setting: the key file as base64.
inline constexpr std::size_t kPublicKeySettingLength = 152;
// Bounds on text from outside; minisign's own files are far smaller.
inline constexpr std::size_t kMaxSignatureFileBytes = 16 * 1024;
inline constexpr std::size_t kMaxPublicKeyFileBytes = 1024;
// Legacy signatures need the whole file in memory.
inline constexpr std::uint64_t kMaxLegacySignedBytes = 64ull * 1024 * 1024;

using MinisignKeyId = std::array<unsigned char, kMinisignKeyIdBytes>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, kEd25519PublicKeyBytes> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<unsigned char, kEd25519SignatureBytes> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, kEd25519SignatureBytes> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const MinisignKeyId& key_id);

// The build setting (base64 of the public-key file).
Expected<MinisignPublicKey> parse_public_key_setting(std::string_view base64_text);
// The public-key file's text.
Expected<MinisignPublicKey> parse_public_key_file(std::string_view text);

// The signature file's text, or that text as base64 (as update manifests
// carry it). Lines may end in "\n" or "\r\n".
Expected<MinisignSignature> parse_signature_file(std::string_view text);
Expected<MinisignSignature> parse_signature_base64(std::string_view base64_text);

// Whether the signature names this key's id (before any file is fetched).
Expected<void> check_key_id(const MinisignSignature& signature, const MinisignPublicKey& key);

// Each failure names what did not match: the key id, the trusted comment's
// global signature, or the data.
Expected<void> verify_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                std::span<const unsigned char> data);
// Whether the trusted comment is the one the key signed (its global
// signature), without the file: what it says can be relied on before the file
// is fetched.
Expected<void> verify_trusted_comment(const MinisignSignature& signature, const MinisignPublicKey& key);

// Reads the next bytes into the buffer; 0 at the end.
using SignedDataReader = std::function<Expected<std::size_t>(std::span<std::byte> buffer)>;
// The same for data read in chunks (pre-hashed signatures never hold more
// than a chunk). Reading an open file this way checks exactly the bytes that
// file holds, whatever its name now leads to.
Expected<void> verify_stream_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                       const SignedDataReader& read,
                                       std::uint64_t max_legacy_bytes = kMaxLegacySignedBytes);
// The same for a file, read in chunks for pre-hashed signatures.
Expected<void> verify_file_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                     const std::filesystem::path& file,
                                     std::uint64_t max_legacy_bytes = kMaxLegacySignedBytes);

}  // namespace korvalinde
