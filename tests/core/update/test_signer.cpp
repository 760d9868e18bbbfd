/*
 * Builds minisign-layout key and signature files with libsodium, so update tests can sign data
 * without outside tools. The constructor starts libsodium, then makes an Ed25519 key pair and a
 * random key id. public_key_file and sign both lay out bytes as algorithm tag, then key id, then
 * key material, and encode that line with to_base64. sign signs either the data itself or its
 * BLAKE2b hash. It then adds a global signature over that first signature and the trusted comment,
 * which binds the comment to the key.
 */
#include "test_signer.h"

#include <sodium.h>

#include <stdexcept>

namespace korvalinde::testing {
namespace {

std::string as_text(const unsigned char* bytes, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Returns the fixed-size detached Ed25519 signature as raw bytes in a string. The length out
// parameter is passed as null because a detached signature always has crypto_sign_BYTES bytes.
std::string detached_signature(std::string_view message, const std::array<unsigned char, 64>& secret_key) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return as_text(signature, sizeof signature);
}

}  // namespace

std::string to_base64(std::string_view bytes) {
  // The encoded length counts the NUL that sodium_bin2base64 writes after the text. For example, 3
  // input bytes need 4 characters plus 1, so the buffer holds 5 and one is dropped afterwards.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

TestSigner::TestSigner() {
  // sodium_init must succeed before any other libsodium call. It returns a negative value only on
  // failure, and 1 when already started, so many signers can be built.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigner::public_key_file() const {
  std::string key_line = std::string(kLegacyAlgorithm) + as_text(key_id_.data(), key_id_.size()) +
                         as_text(public_key_.data(), public_key_.size());
  return std::string(kUntrustedCommentPrefix) + "minisign public key: " + key_id_text(key_id_) + "\n" +
         to_base64(key_line) + "\n";
}

std::string TestSigner::sign(std::string_view data, const SignOptions& options) const {
  std::string signed_message(data);
  std::string_view algorithm = kLegacyAlgorithm;
  // Prehashed signs the 64-byte BLAKE2b hash of the data instead of the data, and writes the
  // matching algorithm tag.
  if (options.algorithm == SignatureAlgorithm::Prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    signed_message = as_text(hash, sizeof hash);
    algorithm = kPrehashedAlgorithm;
  }
  std::string signature = detached_signature(signed_message, secret_key_);
  // An overriding key id changes only the id written; the signature is still made with this
  // signer's secret key, so a verifier sees an id that does not match.
  const MinisignKeyId& key_id = options.key_id ? *options.key_id : key_id_;
  std::string signature_line = std::string(algorithm) + as_text(key_id.data(), key_id.size()) + signature;
  // The global signature covers the raw first signature followed by the trusted comment, so
  // editing the comment afterwards makes verification fail.
  std::string global = detached_signature(signature + options.trusted_comment, secret_key_);
  return std::string(kUntrustedCommentPrefix) + "signature from minisign secret key\n" + to_base64(signature_line) +
         "\n" + std::string(kTrustedCommentPrefix) + options.trusted_comment + "\n" + to_base64(global) + "\n";
}

std::string release_comment(const std::string& version, const std::string& platform, const std::string& file_name) {
  return "korvalinde-toolkit " + version + " " + platform + " " + file_name;
}

std::string TestSigner::sign_release(std::string_view data, const std::string& version, const std::string& platform,
                                     const std::string& file_name) const {
  SignOptions options;
  options.trusted_comment = release_comment(version, platform, file_name);
  return sign(data, options);
}

}  // namespace korvalinde::testing
