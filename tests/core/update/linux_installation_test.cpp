#include "update/linux_installation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../download/http_test_server.h"
#include "base/json.h"
#include "file_contents.h"
#include "platform/file.h"
#include "platform/install_posix.h"
#include "temp_dir.h"
#include "test_signer.h"

extern char** environ;

namespace korvalinde {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::TestSigner;
using testing::to_base64;

constexpr const char* kProgram = "bin/installed_program";

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void run_or_fail(const std::vector<std::string>& argv) {
  auto outcome = run_program(argv, std::chrono::seconds(30));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->exit_code, 0) << argv.at(0) << ": " << outcome->standard_error;
}

// A version folder's content: the stand-in program and its VERSION file.
void fill_version_folder(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "bin");
  fs::copy_file(INSTALLED_PROGRAM, folder / kProgram);
  ASSERT_TRUE(write_whole_file(folder / "VERSION", version + "\n"));
}

// The release package of `version`, as the project builds it: a gzip'd tar of
// the version folder's content.
fs::path make_package(const fs::path& work, const std::string& version) {
  const fs::path staging = work / ("staging-" + version);
  fill_version_folder(staging, version);
  const fs::path package = work / ("korvalinde-toolkit-" + version + "-linux-x86_64.tar.gz");
  run_or_fail({"tar", "-czf", package.string(), "-C", staging.string(), "."});
  return package;
}

// 1.0.9 installed the way the README tells users to.
fs::path install_first_version(const fs::path& root, const fs::path& package) {
  fs::create_directories(root / "versions" / "1.0.9");
  run_or_fail({"tar", "-xzf", package.string(), "-C", (root / "versions" / "1.0.9").string()});
  fs::create_directory_symlink("versions/1.0.9", root / "current");
  return root;
}

TEST(LocateInstallation, TellsTheKindOfInstallationFromThePath) {
  TempDir dir;
  fs::create_directories(dir / "app" / "versions" / "1.0.9" / "bin");
  fs::create_directory_symlink("versions/1.0.9", dir / "app" / "current");
  fs::create_directories(dir / "loose" / "versions" / "1.0.9" / "bin");  // no `current`
  struct Case {
    fs::path program;
    InstallationKind kind;
    fs::path root;
    fs::path program_in_version;
  };
  const std::vector<Case> cases = {
      {dir / "app/versions/1.0.9/bin/korvalinde-toolkit", InstallationKind::PerUser, dir / "app",
       "bin/korvalinde-toolkit"},
      {dir / "app/versions/1.0.9/korvalinde-toolkit", InstallationKind::PerUser, dir / "app", "korvalinde-toolkit"},
      {dir / "loose/versions/1.0.9/bin/korvalinde-toolkit", InstallationKind::Unmanaged, {}, {}},
      {"/usr/bin/korvalinde-toolkit", InstallationKind::SystemPackage, {}, {}},
      {"/usr/lib/korvalinde-toolkit/korvalinde-toolkit", InstallationKind::SystemPackage, {}, {}},
      {dir / "build/korvalinde-toolkit", InstallationKind::Unmanaged, {}, {}},
  };
  for (const Case& c : cases) {
    const Installation found = locate_installation(c.program);
    EXPECT_EQ(found.kind, c.kind) << c.program;
    EXPECT_EQ(found.root, c.root) << c.program;
    EXPECT_EQ(found.program, c.program_in_version) << c.program;
  }
}

class InstallPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "installation";
    install_first_version(root_, make_package(dir_.path(), "1.0.9"));
    installed_ = snapshot(root_ / "versions" / "1.0.9");
    installation_ = locate_installation(root_ / "versions" / "1.0.9" / kProgram);
    ASSERT_EQ(installation_.kind, InstallationKind::PerUser);
  }

  AvailableUpdate offer(const std::string& signature) const {
    return AvailableUpdate{"1.1.0", "", std::nullopt, "https://updates.test/pkg.tar.gz", to_base64(signature)};
  }
  PackageDownloader serving(const fs::path& package) const {
    return [package](const std::string& url, const fs::path& target) -> Expected<DownloadedPackage> {
      if (auto written = write_whole_file(target, read_file(package)); !written) return std::move(written).take_error();
      return DownloadedPackage{url};
    };
  }
  void expect_old_version_whole(const std::string& what) {
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.0.9") << what;
    EXPECT_EQ(entries_of(root_ / "versions"), std::vector<std::string>{"1.0.9"}) << what;
    EXPECT_EQ(snapshot(root_ / "versions" / "1.0.9"), installed_) << what;
  }

  TempDir dir_;
  fs::path root_;
  Installation installation_;
  std::map<std::string, std::string> installed_;
  TestSigner signer_;
};

TEST_F(InstallPackageTest, AVerifiedPackageIsUnpackedBesideAndSwitchedTo) {
  const fs::path package = make_package(dir_.path(), "1.1.0");
  auto program = download_and_install(offer(signer_.sign(read_file(package))), signer_.public_key_setting(),
                                      serving(package), installation_);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, root_ / "current" / kProgram);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.1.0");
  EXPECT_EQ(read_file(root_ / "current" / "VERSION"), "1.1.0\n");
  // The old version stays until the new one has started; no package is left.
  EXPECT_EQ(entries_of(root_ / "versions"), (std::vector<std::string>{"1.0.9", "1.1.0"}));
  EXPECT_EQ(snapshot(root_ / "versions" / "1.0.9"), installed_);

  ASSERT_TRUE(remove_replaced_versions(installation_));
  EXPECT_EQ(entries_of(root_ / "versions"), std::vector<std::string>{"1.1.0"});
}

TEST_F(InstallPackageTest, ARefusedPackageInstallsNothing) {
  const fs::path good = make_package(dir_.path(), "1.1.0");
  const std::string good_bytes = read_file(good);
  const fs::path tampered = dir_ / "tampered.tar.gz";
  ASSERT_TRUE(write_whole_file(tampered, good_bytes + "appended"));
  // Signed correctly, but its entries would leave the version folder.
  const fs::path absolute = dir_ / "absolute.tar.gz";
  run_or_fail({"tar", "-czPf", absolute.string(), (dir_ / "staging-1.1.0" / "VERSION").string()});
  const fs::path escaping = dir_ / "escaping.tar.gz";
  run_or_fail({"tar", "-czPf", escaping.string(), "-C", (dir_ / "staging-1.1.0" / "bin").string(), "../VERSION"});
  const fs::path no_program = dir_ / "no-program.tar.gz";
  run_or_fail({"tar", "-czf", no_program.string(), "-C", (dir_ / "staging-1.1.0").string(), "VERSION"});
  const fs::path not_a_tar = dir_ / "not-a-tar.tar.gz";
  ASSERT_TRUE(write_whole_file(not_a_tar, "signed, but no archive"));

  TestSigner stranger;
  testing::SignOptions claiming_our_key;
  claiming_our_key.key_id = signer_.key_id();
  std::string broken_comment = signer_.sign(good_bytes);
  broken_comment.replace(broken_comment.find("timestamp:"), 10, "timestamp:9");
  struct Case {
    const char* what;
    fs::path package;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered", tampered, signer_.sign(good_bytes), "does not match its signature"},
      {"signed by another key", good, stranger.sign(good_bytes, claiming_our_key), "does not match its signature"},
      {"another key id", good, stranger.sign(good_bytes), "is signed with key"},
      {"a broken trusted comment", good, broken_comment, "trusted comment"},
      {"an absolute path", absolute, signer_.sign(read_file(absolute)), "absolute path"},
      {"a .. entry", escaping, signer_.sign(read_file(escaping)), "leaves its folder"},
      {"no program", no_program, signer_.sign(read_file(no_program)), "holds no bin/installed_program"},
      {"not an archive", not_a_tar, signer_.sign(read_file(not_a_tar)), "Cannot read the update package"},
  };
  for (const Case& c : cases) {
    auto program =
        download_and_install(offer(c.signature), signer_.public_key_setting(), serving(c.package), installation_);
    ASSERT_FALSE(program) << c.what;
    EXPECT_THAT(program.error(), HasSubstr(c.error)) << c.what;
    expect_old_version_whole(c.what);
  }
  EXPECT_FALSE(fs::exists(dir_.path().root_path() / "VERSION"));
}

TEST_F(InstallPackageTest, OnlyAPerUserInstallationInstalls) {
  const fs::path package = make_package(dir_.path(), "1.1.0");
  const AvailableUpdate update = offer(signer_.sign(read_file(package)));
  for (const fs::path& program : {fs::path("/usr/bin/korvalinde-toolkit"), dir_ / "build" / "korvalinde-toolkit"}) {
    auto refused =
        download_and_install(update, signer_.public_key_setting(), serving(package), locate_installation(program));
    ASSERT_FALSE(refused) << program;
    EXPECT_EQ(refused.error(), "This installation cannot replace itself");
  }
  AvailableUpdate odd = update;
  for (const char* version : {"../1.1.0", ".hidden", ""}) {
    odd.version = version;
    auto refused = download_and_install(odd, signer_.public_key_setting(), serving(package), installation_);
    ASSERT_FALSE(refused) << version;
    EXPECT_THAT(refused.error(), HasSubstr("cannot name a folder")) << version;
  }
  expect_old_version_whole("refused");
}

}  // namespace
}  // namespace korvalinde
