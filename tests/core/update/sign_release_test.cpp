// The release signing step: scripts/sign-release signs with the stock
// minisign tool and writes the release's claim as the trusted comment, which
// the updater then accepts; and signatures in our layout still verify with
// the stock `minisign -V`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "file_contents.h"
#include "platform/file.h"
#include "platform/install_posix.h"
#include "temp_dir.h"
#include "test_signer.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace korvalinde {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::TestSigner;
using testing::to_base64;

// Upper bound on each external program run.
constexpr auto kLimit = std::chrono::seconds(60);

// The script's path under the source tree given by KORVALINDE_SOURCE_DIR.
std::string sign_release_script() { return (fs::path(KORVALINDE_SOURCE_DIR) / "scripts" / "sign-release").string(); }

// If the program cannot be run, this records a test failure and returns a default outcome so the
// test can go on.
ProgramOutcome run_or_fail(const std::vector<std::string>& argv) {
  auto outcome = run_program(argv, kLimit);
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
  return outcome ? *outcome : ProgramOutcome{};
}

TEST(SignRelease, WritesTheReleaseClaimThatTheUpdaterAccepts) {
  TempDir dir;
  const fs::path public_key = dir / "release.pub";
  const fs::path secret_key = dir / "release.key";
  // -W: a key without a password, so nothing asks for one.
  ASSERT_EQ(run_or_fail({"minisign", "-G", "-W", "-p", public_key.string(), "-s", secret_key.string()}).exit_code, 0);
  const std::string name = "korvalinde-toolkit-1.1.0-linux-x86_64.tar.gz";
  const fs::path package = dir / name;
  ASSERT_TRUE(write_whole_file(package, "the package of 1.1.0"));

  const ProgramOutcome signed_package =
      run_or_fail({"bash", sign_release_script(), "--key", secret_key.string(), "--public-key", public_key.string(),
                   "--version", "1.1.0", "--platform", "linux-x86_64", package.string()});
  ASSERT_EQ(signed_package.exit_code, 0) << signed_package.standard_error;
  // The script prints the signature on its first output line, and that line must be the base64 of
  // the .minisig file it wrote beside the package.
  const std::string signature = signed_package.standard_output.substr(0, signed_package.standard_output.find('\n'));
  EXPECT_EQ(signature, to_base64(read_file(dir / (name + ".minisig"))));
  // The trusted comment holds product, version, platform and file name, separated by single
  // spaces.
  EXPECT_THAT(read_file(dir / (name + ".minisig")),
              HasSubstr("\ntrusted comment: korvalinde-toolkit 1.1.0 linux-x86_64 " + name + "\n"));

  // An update as the updater would hold it, carrying the printed signature. check_release_claim
  // must accept the claim the script wrote for these fields, and verify_update_package must accept
  // the package bytes.
  const AvailableUpdate update{"1.1.0",        "",     std::nullopt, "https://updates.test/releases/" + name, signature,
                               "linux-x86_64", "1.0.9"};
  const std::string key_setting = to_base64(read_file(public_key));
  EXPECT_TRUE(check_release_claim(update, key_setting));
  auto verified = verify_update_package(update, key_setting, package);
  EXPECT_TRUE(verified) << verified.error();

  // What the updater would refuse is not signed in the first place.
  for (const auto& [version, platform] : {std::pair{"1.1", "linux-x86_64"}, std::pair{"1.1.0", "linux x86_64"}}) {
    const ProgramOutcome refused = run_or_fail({"bash", sign_release_script(), "--key", secret_key.string(),
                                                "--version", version, "--platform", platform, package.string()});
    EXPECT_NE(refused.exit_code, 0) << version << " " << platform;
  }
}

TEST(SignRelease, OurSignaturesKeepMinisignsFormat) {
  TempDir dir;
  const TestSigner signer;
  ASSERT_TRUE(write_whole_file(dir / "signer.pub", signer.public_key_file()));
  const std::string name = "Korvalinde_Toolkit_1.1.0_x64-setup.exe";
  ASSERT_TRUE(write_whole_file(dir / name, "the installer of 1.1.0"));
  // The signature is written in our layout; the stock tool must accept it and print the same
  // trusted comment.
  ASSERT_TRUE(write_whole_file(dir / (name + ".minisig"),
                               signer.sign_release("the installer of 1.1.0", "1.1.0", "windows-x86_64", name)));
  const ProgramOutcome checked =
      run_or_fail({"minisign", "-V", "-p", (dir / "signer.pub").string(), "-m", (dir / name).string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.standard_error;
  EXPECT_THAT(checked.standard_output, HasSubstr("Trusted comment: korvalinde-toolkit 1.1.0 windows-x86_64 " + name));

  // Overwrites the package after signing, so the same .minisig no longer matches it.
  ASSERT_TRUE(write_whole_file(dir / name, "the installer of 1.1.0, altered"));
  EXPECT_NE(run_or_fail({"minisign", "-V", "-p", (dir / "signer.pub").string(), "-m", (dir / name).string()}).exit_code,
            0);
}

}  // namespace
}  // namespace korvalinde
