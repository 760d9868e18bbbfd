/*
 * Parses minisign public keys and signatures and verifies data against them with libsodium's
 * Ed25519 and BLAKE2b. Both file parsers split the text into lines, decode each base64 line
 * strictly, check its exact decoded length and copy fixed-size fields out by offset. The *_base64
 * and *_setting variants first unwrap one more layer of base64. Each verify entry point runs
 * sodium_ready and then the key-id check. It then checks the data signature and finally the global
 * signature over the data signature and trusted comment. Pre-hashed signatures stream the data
 * through BLAKE2b-512 one 64 KiB chunk at a time, while legacy ones collect the whole input up to
 * a byte limit.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/file.h"

namespace korvalinde {
namespace {

using Bytes = std::vector<unsigned char>;

// Size of the single buffer that each streaming reader reuses for every chunk.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

Error bad_key(std::string_view why) { return fail("Invalid update signing key: " + std::string(why)); }
Error bad_signature(std::string_view why) { return fail("Invalid update signature: " + std::string(why)); }

bool sodium_ready() {
  // A function-local static, so sodium_init runs once on first use and every later call reuses its
  // result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard base64 with padding, every character consumed.
std::optional<Bytes> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Allows three bytes per four characters plus slack for a short tail. For example, 152
  // characters give 117 bytes of room, of which at most 114 are filled.
  Bytes bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Passing `end` lets the decoder report where it stopped. Comparing that position with the
  // text's end refuses input with anything left over, such as a trailing space.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Shrinks the buffer to the length the decoder reports.
  bytes.resize(length);
  return bytes;
}

// Lines split at "\n", a "\r" before it dropped; a final newline ends the
// last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // For example, "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty middle line. Empty
  // text gives no lines, which the line-count checks then refuse.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& target, const Bytes& source, std::size_t offset) {
  // There is no bounds check here: callers have already checked that source holds offset + N
  // bytes. For example, a 42-byte key line is read at offset 2 for the id and offset 10 for the
  // key.
  std::memcpy(target.data(), source.data() + offset, N);
}

Expected<void> check_data_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                    const unsigned char* message, std::size_t length) {
  // For pre-hashed signatures the message passed in is the 64-byte hash, not the data itself.
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
    return fail("The update package does not match its signature");
  }
  return {};
}

// The global signature covers the data signature and the trusted comment.
Expected<void> check_global_signature(const MinisignSignature& signature, const MinisignPublicKey& key) {
  // The signed message is the 64 signature bytes followed by the comment's bytes, without its
  // prefix or line ending.
  Bytes signed_text(signature.signature.begin(), signature.signature.end());
  signed_text.insert(signed_text.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_text.data(), signed_text.size(),
                                  key.key.data()) != 0) {
    return fail("The trusted comment of the update signature does not match its global signature");
  }
  return {};
}

Expected<std::array<unsigned char, kBlake2b512Bytes>> hash_stream(const SignedDataReader& read_next) {
  crypto_generichash_state state;
  // Unkeyed BLAKE2b with a 64-byte output, the same digest verify_signature computes in one call.
  crypto_generichash_init(&state, nullptr, 0, kBlake2b512Bytes);
  std::vector<std::byte> buffer(kReadChunkBytes);
  for (;;) {
    auto read = read_next(buffer);
    if (!read) return std::move(read).take_error();
    // A zero-length read ends the stream. A reader error abandons the hash and is returned
    // unchanged.
    if (*read == 0) break;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), *read);
  }
  std::array<unsigned char, kBlake2b512Bytes> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

Error legacy_too_large(std::uint64_t max_bytes) {
  return fail("The update package is signed with minisign's legacy algorithm, which is accepted only for files up to " +
              std::to_string(max_bytes) + " bytes; sign it with the default pre-hashed algorithm");
}

// The whole file, refused beyond `max_bytes` (it may grow while read).
Expected<Bytes> read_bounded(const SignedDataReader& read_next, std::uint64_t max_bytes) {
  Bytes content;
  std::vector<std::byte> buffer(kReadChunkBytes);
  for (;;) {
    auto read = read_next(buffer);
    if (!read) return std::move(read).take_error();
    if (*read == 0) return content;
    // Tested before appending, so content never exceeds max_bytes. With a 64 MiB limit, exactly 64
    // MiB passes and one byte more fails.
    if (content.size() + *read > max_bytes) return legacy_too_large(max_bytes);
    auto bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    content.insert(content.end(), bytes, bytes + *read);
  }
}

}  // namespace

std::string key_id_text(const MinisignKeyId& key_id) {
  // minisign reads the id as a little-endian number and prints it in hex.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Bytes are printed from last to first, so id bytes 01 02 … 08 print as "0807060504030201".
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    text += kHex[*byte >> 4];
    text += kHex[*byte & 0x0F];
  }
  return text;
}

Expected<void> check_key_id(const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (signature.key_id == key.key_id) return {};
  return fail("The update is signed with key " + key_id_text(signature.key_id) + ", but this build trusts key " +
              key_id_text(key.key_id));
}

Expected<MinisignPublicKey> parse_public_key_setting(std::string_view base64_text) {
  if (base64_text.empty()) return bad_key("the setting is empty");
  // Base64 of a 1024-byte file is 1368 characters, so twice the file limit leaves room while still
  // refusing huge settings before they are decoded.
  if (base64_text.size() > kMaxPublicKeyFileBytes * 2) return bad_key("the setting is far too long");
  std::optional<Bytes> file = decode_base64(base64_text);
  if (!file) return bad_key("the setting is not base64");
  // The decoded bytes are read as the key file's text, so the same line checks apply to both
  // forms.
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Expected<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  if (text.size() > kMaxPublicKeyFileBytes) return bad_key("the key file is too long");
  std::vector<std::string_view> lines = split_lines(text);
  // A file ending in a single newline still counts as two lines, but an extra blank line makes
  // three and is refused.
  if (lines.size() != 2) return bad_key("the key file must have two lines");
  if (!starts_with(lines[0], kUntrustedCommentPrefix)) return bad_key("the first line is not an untrusted comment");
  std::optional<Bytes> key_line = decode_base64(lines[1]);
  if (!key_line) return bad_key("the key line is not base64");
  if (key_line->size() != kMinisignKeyLineBytes) {
    return bad_key("the key line holds " + std::to_string(key_line->size()) + " bytes instead of " +
                   std::to_string(kMinisignKeyLineBytes));
  }
  // Only the "Ed" tag is accepted in a key line, whereas a signature line may carry either tag.
  if (std::string_view(reinterpret_cast<const char*>(key_line->data()), kMinisignAlgorithmBytes) != kLegacyAlgorithm) {
    return bad_key("not an Ed25519 key");
  }
  MinisignPublicKey key;
  copy_into(key.key_id, *key_line, kMinisignAlgorithmBytes);
  copy_into(key.key, *key_line, kMinisignAlgorithmBytes + kMinisignKeyIdBytes);
  return key;
}

Expected<MinisignSignature> parse_signature_base64(std::string_view base64_text) {
  // The same pre-decoding size guard as for the key setting, scaled to the signature file limit.
  if (base64_text.size() > kMaxSignatureFileBytes * 2) return bad_signature("far too long");
  std::optional<Bytes> file = decode_base64(base64_text);
  if (!file) return bad_signature("not base64");
  return parse_signature_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Expected<MinisignSignature> parse_signature_file(std::string_view text) {
  if (text.size() > kMaxSignatureFileBytes) return bad_signature("the signature file is too long");
  std::vector<std::string_view> lines = split_lines(text);
  // Exactly four lines: untrusted comment, signature line, trusted comment and global signature.
  if (lines.size() != 4) return bad_signature("the signature file must have four lines");
  if (!starts_with(lines[0], kUntrustedCommentPrefix))
    return bad_signature("the first line is not an untrusted comment");

  std::optional<Bytes> signature_line = decode_base64(lines[1]);
  if (!signature_line) return bad_signature("the signature line is not base64");
  if (signature_line->size() != kMinisignSignatureLineBytes) {
    return bad_signature("the signature line holds " + std::to_string(signature_line->size()) + " bytes instead of " +
                         std::to_string(kMinisignSignatureLineBytes));
  }
  MinisignSignature signature;
  // The two tags differ only in letter case, so the comparison must be exact; any other tag is
  // refused.
  std::string_view algorithm(reinterpret_cast<const char*>(signature_line->data()), kMinisignAlgorithmBytes);
  if (algorithm == kPrehashedAlgorithm) {
    signature.algorithm = SignatureAlgorithm::Prehashed;
  } else if (algorithm == kLegacyAlgorithm) {
    signature.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return bad_signature("unknown signature algorithm");
  }
  // Offsets 2 and 10 split the 74-byte line into the key id and the 64-byte signature.
  copy_into(signature.key_id, *signature_line, kMinisignAlgorithmBytes);
  copy_into(signature.signature, *signature_line, kMinisignAlgorithmBytes + kMinisignKeyIdBytes);

  if (!starts_with(lines[2], kTrustedCommentPrefix)) return bad_signature("the third line is not a trusted comment");
  // Kept verbatim after the prefix, because these exact bytes are what the global signature
  // covers. A "\r" before the newline has already been dropped by split_lines.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));

  std::optional<Bytes> global = decode_base64(lines[3]);
  if (!global) return bad_signature("the global signature is not base64");
  if (global->size() != kEd25519SignatureBytes) {
    return bad_signature("the global signature holds " + std::to_string(global->size()) + " bytes instead of " +
                         std::to_string(kEd25519SignatureBytes));
  }
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

Expected<void> verify_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                std::span<const unsigned char> data) {
  if (!sodium_ready()) return fail("The signature library could not start");
  // The key id is compared first, so a signature from another key is reported as such rather than
  // as a data mismatch.
  if (auto checked = check_key_id(signature, key); !checked) return checked;
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    std::array<unsigned char, kBlake2b512Bytes> hash{};
    // Hashes the whole span at once, producing the same digest that hash_stream builds chunk by
    // chunk.
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    if (auto checked = check_data_signature(signature, key, hash.data(), hash.size()); !checked) return checked;
  } else {
    if (auto checked = check_data_signature(signature, key, data.data(), data.size()); !checked) return checked;
  }
  // The global signature is checked last, and only after the data has matched.
  return check_global_signature(signature, key);
}

Expected<void> verify_trusted_comment(const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("The signature library could not start");
  if (auto checked = check_key_id(signature, key); !checked) return checked;
  // Needs no data at all, so the trusted comment can be checked before anything is downloaded.
  return check_global_signature(signature, key);
}

Expected<void> verify_stream_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                       const SignedDataReader& read, std::uint64_t max_legacy_bytes) {
  if (!sodium_ready()) return fail("The signature library could not start");
  if (auto checked = check_key_id(signature, key); !checked) return checked;
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    auto hash = hash_stream(read);
    if (!hash) return std::move(hash).take_error();
    if (auto checked = check_data_signature(signature, key, hash->data(), hash->size()); !checked) return checked;
  } else {
    // The legacy algorithm signs the raw bytes, so they must all be in memory; the limit is
    // enforced while reading.
    auto content = read_bounded(read, max_legacy_bytes);
    if (!content) return std::move(content).take_error();
    if (auto checked = check_data_signature(signature, key, content->data(), content->size()); !checked) return checked;
  }
  return check_global_signature(signature, key);
}

Expected<void> verify_file_signature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                     const std::filesystem::path& path, std::uint64_t max_legacy_bytes) {
  if (!sodium_ready()) return fail("The signature library could not start");
  if (auto checked = check_key_id(signature, key); !checked) return checked;
  auto file = File::open(path, File::Mode::Read);
  if (!file) return fail("Cannot read the update package: " + file.error());
  if (signature.algorithm == SignatureAlgorithm::Legacy) {
    // Refused by its size before anything is read.
    auto size = file->size();
    if (!size) return std::move(size).take_error();
    // A file over the limit is refused by its size before any read. read_bounded still catches a
    // file that grows afterwards.
    if (*size > max_legacy_bytes) return legacy_too_large(max_legacy_bytes);
  }
  return verify_stream_signature(
      signature, key, [&file](std::span<std::byte> buffer) { return file->read(buffer); }, max_legacy_bytes);
}

}  // namespace korvalinde
