#include "update/linux_installation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

// The program's path inside a version folder; a package without a file at this path is refused, as
// the no-program case shows.
constexpr const char* kProgram = "bin/installed_program";
// The platform that offers and signatures name; a signature naming any other platform is refused.
constexpr const char* kPlatform = "linux-x86_64";

// "1.1.0" gives korvalinde-toolkit-1.1.0-linux-x86_64.tar.gz, the file name that sign_110 writes
// into the trusted comment.
std::string package_name(const std::string& version) {
  return "korvalinde-toolkit-" + version + "-linux-x86_64.tar.gz";
}

// Polls every 10 ms for up to 20 seconds, then checks once more at the deadline so a condition
// that became true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  // Sorted so the comparisons against expected name lists do not depend on directory iteration
  // order.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void run_or_fail(const std::vector<std::string>& argv) {
  // The ASSERTs here return only from this helper, not from the calling test, so a caller carries
  // on after a failed tar.
  auto outcome = run_program(argv, std::chrono::seconds(30));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->exit_code, 0) << argv.at(0) << ": " << outcome->standard_error;
}

// A version folder's content: the stand-in program and its VERSION file.
void fill_version_folder(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "bin");
  // copy_file with default options throws if the target exists, so a staging folder can be filled
  // only once unless it is removed first.
  fs::copy_file(INSTALLED_PROGRAM, folder / kProgram);
  ASSERT_TRUE(write_whole_file(folder / "VERSION", version + "\n"));
}

// The release package of `version`, as the project builds it: a gzip'd tar of
// the version folder's content.
fs::path make_package(const fs::path& work, const std::string& version) {
  // The staging folder stays under work after packing; later tests build further archives from
  // dir_/staging-1.1.0.
  const fs::path staging = work / ("staging-" + version);
  fill_version_folder(staging, version);
  const fs::path package = work / package_name(version);
  // Packing "." with -C stores the entries relative to the version folder, as ./VERSION and
  // ./bin/installed_program.
  run_or_fail({"tar", "-czf", package.string(), "-C", staging.string(), "."});
  return package;
}

// A package of `version` whose program is `program` (the stand-in when empty)
// and whose VERSION file says `says`, under the file name `name`.
fs::path make_custom_package(const fs::path& work, const std::string& name, const std::string& says,
                             const std::string& program = "") {
  // The staging folder is named after the package file, so repeated calls with the same name reuse
  // it and the caller must remove it between calls.
  const fs::path staging = work / ("staging-" + name);
  fill_version_folder(staging, says);
  if (!program.empty()) {
    fs::remove(staging / kProgram);
    EXPECT_TRUE(write_whole_file(staging / kProgram, program));
    fs::permissions(staging / kProgram, fs::perms::owner_all);
  }
  const fs::path package = work / name;
  run_or_fail({"tar", "-czf", package.string(), "-C", staging.string(), "."});
  return package;
}

// 1.0.9 installed the way the README tells users to.
fs::path install_first_version(const fs::path& root, const fs::path& package) {
  // This is the per-user layout: the version's files in versions/1.0.9 and a relative current
  // symlink that points at them.
  fs::create_directories(root / "versions" / "1.0.9");
  run_or_fail({"tar", "-xzf", package.string(), "-C", (root / "versions" / "1.0.9").string()});
  fs::create_directory_symlink("versions/1.0.9", root / "current");
  return root;
}

// Only a path under versions/<version>/ of a root that also holds a current link counts as
// per-user. A versions folder without current, a path under /usr and any other path yield an empty
// root and an empty program.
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
  // For app/versions/1.0.9/bin/korvalinde-toolkit the root is app and the program within the
  // version is bin/korvalinde-toolkit; the files themselves are never created, so the path alone
  // decides.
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
  // Each test gets its own 1.0.9 installation and a snapshot of its files, which
  // expect_old_version_whole compares against.
  void SetUp() override {
    root_ = dir_ / "installation";
    install_first_version(root_, make_package(dir_.path(), "1.0.9"));
    installed_ = snapshot(root_ / "versions" / "1.0.9");
    installation_ = locate_installation(root_ / "versions" / "1.0.9" / kProgram);
    // An ASSERT in SetUp stops the test before its body runs when the layout is not recognised as
    // per-user.
    ASSERT_EQ(installation_.kind, InstallationKind::PerUser);
  }

  // 1.1.0 for this platform, from the address whose file name the release's
  // signature names.
  AvailableUpdate offer(const std::string& signature, const std::string& file_name = package_name("1.1.0")) const {
    // The fields are positional: version 1.1.0, an empty string and nullopt, the package address
    // ending in file_name, the base64 signature, the platform and the running version 1.0.9.
    // Passing another file_name lets a test offer a package under the name its own signature
    // carries.
    return AvailableUpdate{"1.1.0",   "",     std::nullopt, "https://updates.test/" + file_name, to_base64(signature),
                           kPlatform, "1.0.9"};
  }
  // The signature of a 1.1.0 release for this platform.
  std::string sign_110(const fs::path& package) const {
    // The trusted comment carries the version, the platform and the default 1.1.0 file name, so
    // such a signature matches offer() only when offer() keeps its default file_name.
    return signer_.sign_release(read_file(package), "1.1.0", kPlatform, package_name("1.1.0"));
  }
  PackageDownloader serving(const fs::path& package) const {
    // Ignores the address and writes the local package's bytes to whatever target the installer
    // picks, then reports the address as the final URL.
    return [package](const std::string& url, const fs::path& target) -> Expected<DownloadedPackage> {
      if (auto written = write_whole_file(target, read_file(package)); !written) return std::move(written).take_error();
      return DownloadedPackage{url};
    };
  }
  void expect_old_version_whole(const std::string& what) {
    // Checks the link, checks that no other entry (a new version, a partial unpack or a download
    // file) remains in versions, and checks that the files of 1.0.9 are unchanged.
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
  auto program =
      download_and_install(offer(sign_110(package)), signer_.public_key_setting(), serving(package), installation_);
  ASSERT_TRUE(program) << program.error();
  // The returned program path goes through current, so a restart follows the link rather than a
  // fixed version folder.
  EXPECT_EQ(*program, root_ / "current" / kProgram);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.1.0");
  EXPECT_EQ(read_file(root_ / "current" / "VERSION"), "1.1.0\n");
  // The old version stays until the new one has started; no package is left.
  EXPECT_EQ(entries_of(root_ / "versions"), (std::vector<std::string>{"1.0.9", "1.1.0"}));
  EXPECT_EQ(snapshot(root_ / "versions" / "1.0.9"), installed_);

  // The clean-up removes 1.0.9 here because no instance holds it in this test.
  ASSERT_TRUE(remove_replaced_versions(installation_));
  EXPECT_EQ(entries_of(root_ / "versions"), std::vector<std::string>{"1.1.0"});
}

TEST_F(InstallPackageTest, ARefusedPackageInstallsNothing) {
  const fs::path good = make_package(dir_.path(), "1.1.0");
  const std::string good_bytes = read_file(good);
  const fs::path tampered = dir_ / "tampered.tar.gz";
  // The appended bytes change the content, while the signature used below was made over the
  // untouched bytes.
  ASSERT_TRUE(write_whole_file(tampered, good_bytes + "appended"));
  // Signed correctly, but its entries would leave the version folder.
  const fs::path absolute = dir_ / "absolute.tar.gz";
  // -P keeps the leading slash, so the archive's only entry is an absolute path to the staging
  // VERSION file.
  run_or_fail({"tar", "-czPf", absolute.string(), (dir_ / "staging-1.1.0" / "VERSION").string()});
  const fs::path escaping = dir_ / "escaping.tar.gz";
  // With -P the ../VERSION entry keeps its .. component, so it points outside whatever folder tar
  // unpacks into.
  run_or_fail({"tar", "-czPf", escaping.string(), "-C", (dir_ / "staging-1.1.0" / "bin").string(), "../VERSION"});
  const fs::path no_program = dir_ / "no-program.tar.gz";
  // The archive holds only VERSION, so the installer's search for bin/installed_program finds
  // nothing.
  run_or_fail({"tar", "-czf", no_program.string(), "-C", (dir_ / "staging-1.1.0").string(), "VERSION"});
  const fs::path not_a_tar = dir_ / "not-a-tar.tar.gz";
  ASSERT_TRUE(write_whole_file(not_a_tar, "signed, but no archive"));

  TestSigner stranger;
  testing::SignOptions claiming_our_key;
  // claiming_our_key gives signer_'s key id and a proper release comment; stranger_release is the
  // same without the key id, and the case list expects it to fail at the key check instead.
  claiming_our_key.key_id = signer_.key_id();
  claiming_our_key.trusted_comment = testing::release_comment("1.1.0", kPlatform, package_name("1.1.0"));
  testing::SignOptions stranger_release = claiming_our_key;
  stranger_release.key_id = std::nullopt;
  std::string broken_comment = sign_110(good);
  // 24 is the length of "korvalinde-toolkit 1.1.0", and the replacement is just as long, so only
  // the version inside the signed text changes. find must succeed, because replace throws
  // std::out_of_range when given npos.
  broken_comment.replace(broken_comment.find("korvalinde-toolkit 1.1.0"), 24, "korvalinde-toolkit 1.2.0");
  struct Case {
    const char* what;
    fs::path package;
    std::string signature;
    std::string error;
  };
  // Each case is a signed offer with exactly one flaw, and the error substring shows which check
  // caught it.
  const std::vector<Case> cases = {
      {"tampered", tampered, sign_110(good), "does not match its signature"},
      {"signed by another key", good, stranger.sign(good_bytes, claiming_our_key), "trusted comment"},
      {"another key id", good, stranger.sign(good_bytes, stranger_release), "is signed with key"},
      {"a broken trusted comment", good, broken_comment, "trusted comment"},
      {"an absolute path", absolute, sign_110(absolute), "absolute path"},
      {"a .. entry", escaping, sign_110(escaping), "leaves its folder"},
      {"no program", no_program, sign_110(no_program), "holds no bin/installed_program"},
      {"not an archive", not_a_tar, sign_110(not_a_tar), "Cannot read the update package"},
  };
  for (const Case& c : cases) {
    auto program =
        download_and_install(offer(c.signature), signer_.public_key_setting(), serving(c.package), installation_);
    ASSERT_FALSE(program) << c.what;
    EXPECT_THAT(program.error(), HasSubstr(c.error)) << c.what;
    // The installation is checked after every case, so a refusal that leaves a partial folder
    // behind fails at that very case.
    expect_old_version_whole(c.what);
  }
  // A VERSION file at the root of the filesystem would mean an archive entry was written outside
  // the installation.
  EXPECT_FALSE(fs::exists(dir_.path().root_path() / "VERSION"));
}

TEST_F(InstallPackageTest, OnlyAPerUserInstallationInstalls) {
  const fs::path package = make_package(dir_.path(), "1.1.0");
  const AvailableUpdate update = offer(sign_110(package));
  // A system path and a build folder are not per-user installations, and both get exactly the same
  // refusal message.
  for (const fs::path& program : {fs::path("/usr/bin/korvalinde-toolkit"), dir_ / "build" / "korvalinde-toolkit"}) {
    auto refused =
        download_and_install(update, signer_.public_key_setting(), serving(package), locate_installation(program));
    ASSERT_FALSE(refused) << program;
    EXPECT_EQ(refused.error(), "This installation cannot replace itself");
  }
  AvailableUpdate odd = update;
  // Each of these versions would make a bad folder name under versions: one climbs out of it, one
  // starts with a dot and one is empty.
  for (const char* version : {"../1.1.0", ".hidden", ""}) {
    odd.version = version;
    auto refused = download_and_install(odd, signer_.public_key_setting(), serving(package), installation_);
    ASSERT_FALSE(refused) << version;
    EXPECT_THAT(refused.error(), HasSubstr("cannot name a folder")) << version;
  }
  expect_old_version_whole("refused");
}

// A manifest announcing 1.1.0 with a package that the key did sign, but as
// another release: an older version, or another platform's build. Each is
// refused before it is fetched, and nothing is installed.
TEST_F(InstallPackageTest, AGenuinePackageOfAnotherReleaseIsNotInstalledAsTheAnnouncedOne) {
  const fs::path old_package = make_package(dir_.path(), "1.0.8");
  const std::string old_name = package_name("1.0.8");
  // The package uses another platform's file name and its VERSION says 1.1.0, so only the platform
  // named in its signature is wrong.
  const fs::path windows_package = make_custom_package(dir_.path(), "Korvalinde_Toolkit_1.1.0_x64-setup.exe", "1.1.0");
  struct Case {
    const char* what;
    fs::path package;
    AvailableUpdate update;
    std::string error;
  };
  // The 1.0.8 package is offered under its own file name, so the signed file name matches and only
  // the signed version differs; both messages are compared in full.
  const std::vector<Case> cases = {
      {"an older release replayed", old_package,
       offer(signer_.sign_release(read_file(old_package), "1.0.8", kPlatform, old_name), old_name),
       "更新包签名中的版本是 \"1.0.8\"，与更新清单中的版本 \"1.1.0\" 不符"},
      {"another platform's package", windows_package,
       offer(signer_.sign_release(read_file(windows_package), "1.1.0", "windows-x86_64",
                                  windows_package.filename().string()),
             windows_package.filename().string()),
       "更新包签名中的平台是 \"windows-x86_64\"，与本程序的平台 \"linux-x86_64\" 不符"},
  };
  for (const Case& c : cases) {
    int downloads = 0;
    // Counting the calls proves that the release mismatch was found in the signature before any
    // download began.
    PackageDownloader counting = [&](const std::string& url, const fs::path& target) {
      ++downloads;
      return serving(c.package)(url, target);
    };
    auto program = download_and_install(c.update, signer_.public_key_setting(), counting, installation_);
    ASSERT_FALSE(program) << c.what;
    EXPECT_EQ(program.error(), c.error) << c.what;
    EXPECT_EQ(downloads, 0) << c.what;
    expect_old_version_whole(c.what);
  }
  // The real 1.1.0 still installs.
  const fs::path package = make_package(dir_.path(), "1.1.0");
  auto program =
      download_and_install(offer(sign_110(package)), signer_.public_key_setting(), serving(package), installation_);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(read_file(root_ / "current" / "VERSION"), "1.1.0\n");
}

// Two instances update at once. The second one's download (a forged package
// still arriving) comes after the first has verified its own: what the first
// unpacks must be what it verified, and the second installs nothing.
TEST_F(InstallPackageTest, ASecondInstallCannotChangeTheBytesTheFirstVerified) {
  const fs::path genuine = make_package(dir_.path(), "1.1.0");
  const fs::path forged = make_custom_package(dir_.path(), "forged.tar.gz", "1.1.0");
  // An extra unsigned file makes the forged archive differ from the genuine one, so the final
  // snapshot can tell which of the two was unpacked.
  ASSERT_TRUE(write_whole_file(dir_ / "staging-forged.tar.gz" / "payload", "not signed by anyone"));
  // Repacks the archive, because make_custom_package packed the staging folder before the payload
  // was added.
  run_or_fail({"tar", "-czf", forged.string(), "-C", (dir_ / "staging-forged.tar.gz").string(), "."});
  const AvailableUpdate update = offer(sign_110(genuine));

  // These flags are atomic because each is written on one thread and read on the other.
  std::atomic<bool> second_wrote = false;
  std::atomic<bool> second_done = false;
  std::atomic<bool> first_done = false;
  // Starts as a failure so that the checks below fail if the second install never ran.
  Expected<fs::path> second = fail("the second install did not run");
  std::thread second_thread;
  const auto observe = [&](InstallStep step) {
    // Acts once, when the first install reaches Unpacking; joinable() keeps a second thread from
    // being started.
    if (step != InstallStep::Unpacking || second_thread.joinable()) return;
    second_thread = std::thread([&] {
      // A download that has written the forged bytes and is still running.
      PackageDownloader stalled = [&](const std::string& url, const fs::path& target) -> Expected<DownloadedPackage> {
        if (auto written = write_whole_file(target, read_file(forged)); !written)
          return std::move(written).take_error();
        second_wrote = true;
        // The stalled download waits until the first install has returned, so its forged bytes are
        // in place for the whole of the first one's unpack.
        wait_until([&] { return first_done.load(); });
        return DownloadedPackage{url};
      };
      second = download_and_install(update, signer_.public_key_setting(), stalled, installation_);
      second_done = true;
    });
    // Holds the first install inside its Unpacking step until the second has written its forged
    // bytes or has finished, so the first unpacks after that write.
    ASSERT_TRUE(wait_until([&] { return second_wrote || second_done; }));
  };
  auto first = download_and_install(update, signer_.public_key_setting(), serving(genuine), installation_, observe);
  // Releases the stalled download; the join has to come before the checks because the thread
  // assigns second.
  first_done = true;
  if (second_thread.joinable()) second_thread.join();

  ASSERT_TRUE(first) << first.error();
  // Compared whole, not printed: the program is large.
  EXPECT_TRUE(snapshot(root_ / "versions" / "1.1.0") == snapshot(dir_ / "staging-1.1.0"))
      << "the forged package was unpacked";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "另一个实例正在安装更新，请等它完成后再试");
  // No download file is left behind.
  EXPECT_EQ(entries_of(root_ / "versions"), (std::vector<std::string>{"1.0.9", "1.1.0"}));
}

// A second instance starts while an update is installed, and clears up
// while the new folder is in place but `current` has not moved yet.
TEST_F(InstallPackageTest, TheStartUpCleanUpWaitsForARunningInstall) {
  const fs::path package = make_package(dir_.path(), "1.1.0");
  std::vector<std::string> at_switch;
  Expected<void> cleared;
  // Runs the start-up clean-up at the Switching step, when versions holds both 1.0.9 and the
  // unpacked 1.1.0 but current still names 1.0.9.
  const auto observe = [&](InstallStep step) {
    if (step != InstallStep::Switching) return;
    cleared = remove_replaced_versions(installation_);
    at_switch = entries_of(root_ / "versions");
  };
  auto program = download_and_install(offer(sign_110(package)), signer_.public_key_setting(), serving(package),
                                      installation_, observe);
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(cleared) << cleared.error();
  // The clean-up succeeds yet removes neither folder: 1.0.9 is still current and 1.1.0 is being
  // switched to.
  EXPECT_EQ(at_switch, (std::vector<std::string>{"1.0.9", "1.1.0"}));
  // `current` leads to the new version, whole.
  EXPECT_EQ(read_file(root_ / "current" / "VERSION"), "1.1.0\n");
  EXPECT_TRUE(fs::is_regular_file(root_ / "current" / kProgram));
}

// An instance still running the old version keeps it through the clean-up of
// the new one; once it ends, the next clean-up removes it.
TEST_F(InstallPackageTest, TheCleanUpKeepsEveryVersionThatAnInstanceRuns) {
  // Holds 1.0.9 the way a running instance does, until release() is called on the returned object.
  auto old_instance = hold_running_version(installation_, root_ / "versions" / "1.0.9" / kProgram);
  ASSERT_TRUE(old_instance) << old_instance.error();
  ASSERT_TRUE(old_instance->held());
  const fs::path package = make_package(dir_.path(), "1.1.0");
  ASSERT_TRUE(
      download_and_install(offer(sign_110(package)), signer_.public_key_setting(), serving(package), installation_));
  auto new_instance = hold_running_version(installation_, root_ / "versions" / "1.1.0" / kProgram);
  ASSERT_TRUE(new_instance) << new_instance.error();

  // Both folders stay, because 1.0.9 is still held even though current no longer names it.
  ASSERT_TRUE(remove_replaced_versions(installation_));
  EXPECT_EQ(entries_of(root_ / "versions"), (std::vector<std::string>{"1.0.9", "1.1.0"}));
  EXPECT_TRUE(snapshot(root_ / "versions" / "1.0.9") == installed_);
  // Once released, 1.0.9 is held by no instance, so the next clean-up removes it while the held
  // and current 1.1.0 stays.
  old_instance->release();
  ASSERT_TRUE(remove_replaced_versions(installation_));
  EXPECT_EQ(entries_of(root_ / "versions"), std::vector<std::string>{"1.1.0"});
}

// The new program must run and say it is the version it is installed as
// before `current` moves to it.
TEST_F(InstallPackageTest, APackageWhoseProgramCannotRunIsNeverSwitchedTo) {
  struct Case {
    const char* what;
    std::string says;     // its VERSION file
    std::string program;  // empty: the stand-in
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"another architecture", "1.1.0",
       std::string("\x7f"
                   "ELF\x02\x01\x01") +
           std::string(200, '\xb7'),
       "Cannot start"},
      {"a missing loader", "1.1.0", "#!/nonexistent/ld-linux-x86-64.so.2\n", "Cannot start"},
      {"missing libraries", "1.1.0",
       "#!/bin/sh\necho 'error while loading shared libraries: libQt6Core.so.6' >&2\nexit 127\n",
       "exit status 127: error while loading shared libraries"},
      {"another version inside", "1.0.8", "", "--version printed \"Korvalinde Toolkit 1.0.8\""},
  };
  for (const Case& c : cases) {
    const fs::path package = make_custom_package(dir_.path(), package_name("1.1.0"), c.says, c.program);
    auto program =
        download_and_install(offer(sign_110(package)), signer_.public_key_setting(), serving(package), installation_);
    ASSERT_FALSE(program) << c.what;
    // The test checks both the common prefix of the refusal and the detail taken from the failed
    // run.
    EXPECT_THAT(program.error(), HasSubstr("新版本 1.1.0 无法运行，已放弃切换: ")) << c.what;
    EXPECT_THAT(program.error(), HasSubstr(c.detail)) << c.what;
    expect_old_version_whole(c.what);
    fs::remove_all(dir_ / ("staging-" + package_name("1.1.0")));
  }
}

}  // namespace
}  // namespace korvalinde
