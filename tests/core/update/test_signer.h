#pragma once
// A minisign key pair made for one test, and signatures in minisign's file
// layout, so no signing tool or fixture file is needed.
#include <optional>
#include <string>
#include <string_view>

#include "update/minisign.h"

namespace korvalinde::testing {

std::string to_base64(std::string_view bytes);

// The trusted comment a release is signed with:
// "korvalinde-toolkit <version> <platform> <package file name>".
std::string release_comment(const std::string& version, const std::string& platform, const std::string& file_name);

struct SignOptions {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  std::string trusted_comment = "timestamp:1767225600\tfile:Korvalinde_Toolkit_1.1.0_x64-setup.exe";
  // Written instead of the signer's own key id.
  std::optional<MinisignKeyId> key_id = std::nullopt;
};

class TestSigner {
 public:
  TestSigner();  // a fresh key pair with a random key id

  const MinisignKeyId& key_id() const { return key_id_; }
  // The two-line public-key file, and that file as the build setting.
  std::string public_key_file() const;
  std::string public_key_setting() const { return to_base64(public_key_file()); }
  // The signature file's text for `data`.
  std::string sign(std::string_view data, const SignOptions& options = {}) const;
  // The same with a release's trusted comment.
  std::string sign_release(std::string_view data, const std::string& version, const std::string& platform,
                           const std::string& file_name) const;

 private:
  MinisignKeyId key_id_{};
  std::array<unsigned char, kEd25519PublicKeyBytes> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

}  // namespace korvalinde::testing
