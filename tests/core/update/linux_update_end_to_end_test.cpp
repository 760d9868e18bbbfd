// The Linux update for real: an installed 1.0.9 (the stand-in program in the
// per-user layout) asks the local HTTPS server, which offers a signed 1.1.0,
// installs it and restarts into it. Killed during the download or inside tar
// while it unpacks, the update leaves 1.0.9 whole and running, and the next
// start clears what it left and completes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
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
using testing::LocalServerTest;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::TestSigner;
using testing::to_base64;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr std::size_t kFillerBytes = 256 * 1024;

std::string random_bytes(std::size_t count) {
  std::mt19937 generator(7);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A started program, killed and reaped when the test is done with it.
class Started {
 public:
  // `environment`: NAME=value entries added to (or replacing) this process's.
  Started(std::vector<std::string> argv, const std::vector<std::string>& environment) {
    std::vector<std::string> entries = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('=') + 1);
      bool replaced = false;
      for (const auto& own : environment) replaced = replaced || own.starts_with(name);
      if (!replaced) entries.push_back(text);
    }
    std::vector<char*> c_args;
    for (auto& arg : argv) c_args.push_back(arg.data());
    c_args.push_back(nullptr);
    std::vector<char*> c_env;
    for (auto& entry : entries) c_env.push_back(entry.data());
    c_env.push_back(nullptr);
    if (posix_spawn(&pid_, c_args[0], nullptr, nullptr, c_args.data(), c_env.data()) != 0) pid_ = -1;
  }
  ~Started() { kill_now(); }
  bool started() const { return pid_ > 0; }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

void run_or_fail(const std::vector<std::string>& argv) {
  auto outcome = run_program(argv, std::chrono::seconds(30));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->exit_code, 0) << argv.at(0) << ": " << outcome->standard_error;
}

class LinuxUpdateEndToEnd : public LocalServerTest {
 protected:
  void SetUp() override {
    served_ = server_dir_->path() / "served";
    fs::create_directories(served_);
    const fs::path package_109 = make_package("1.0.9");
    const fs::path package_110 = make_package("1.1.0");
    fs::copy_file(package_110, served_ / "pkg-1.1.0.tar.gz", fs::copy_options::overwrite_existing);
    const std::string signature =
        to_base64(signer_.sign_release(read_file(package_110), "1.1.0", "linux-x86_64", "pkg-1.1.0.tar.gz"));
    publish("update.json", "/served/pkg-1.1.0.tar.gz", signature);
    // Sends the first 1000 bytes of the package and then nothing.
    publish("update-stalling.json", "/served/pkg-1.1.0.tar.gz?stall=1000", signature);

    root_ = dir_ / "installation";
    fs::create_directories(root_ / "versions" / "1.0.9");
    run_or_fail({"tar", "-xzf", package_109.string(), "-C", (root_ / "versions" / "1.0.9").string()});
    fs::create_directory_symlink("versions/1.0.9", root_ / "current");
    installed_ = snapshot(root_ / "versions" / "1.0.9");
  }

  // VERSION first and an incompressible filler last, so a tar stopped half
  // way through the package has written some files but not all.
  fs::path make_package(const std::string& version) {
    const fs::path staging = dir_ / ("staging-" + version);
    fs::create_directories(staging / "bin");
    fs::copy_file(INSTALLED_PROGRAM, staging / "bin" / "installed_program");
    EXPECT_TRUE(write_whole_file(staging / "VERSION", version + "\n"));
    EXPECT_TRUE(write_whole_file(staging / "filler", random_bytes(kFillerBytes)));
    const fs::path package = dir_ / ("korvalinde-toolkit-" + version + ".tar.gz");
    run_or_fail({"tar", "-czf", package.string(), "-C", staging.string(), "VERSION", "bin", "filler"});
    return package;
  }

  void publish(const std::string& name, const std::string& package_path, const std::string& signature) {
    const Json manifest = {
        {"version", "1.1.0"},
        {"pub_date", "2026-12-01T12:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server_->https_url(package_path)}, {"signature", signature}}}}}};
    ASSERT_TRUE(write_whole_file(served_ / name, manifest.dump()));
  }

  // Starts the installed program's update, as the application does at start.
  std::unique_ptr<Started> start_update(const std::string& manifest, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {(root_ / "current" / "bin" / "installed_program").string(),
                                     "update",
                                     server_->https_url("/served/" + manifest),
                                     server_->ca_file(),
                                     signer_.public_key_setting(),
                                     log_.string()};
    auto started = std::make_unique<Started>(argv, environment);
    EXPECT_TRUE(started->started());
    return started;
  }

  std::string log() const { return read_file(log_); }
  std::string installed_version() const {
    auto outcome =
        run_program({(root_ / "current" / "bin" / "installed_program").string(), "version"}, std::chrono::seconds(10));
    return outcome ? outcome->standard_output : outcome.error();
  }

  // The update completes: the new version started (and said so), found
  // nothing newer, and cleared the version it replaced.
  void expect_updated_to_110(const std::string& what) {
    ASSERT_TRUE(wait_until([&] { return log().find("running 1.1.0\nno update") != std::string::npos; })) << what << "\n"
                                                                                                         << log();
    EXPECT_EQ(installed_version(), "1.1.0\n") << what;
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.1.0") << what;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root_ / "versions")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"1.1.0"}) << what;
  }

  void expect_109_whole(const std::string& what) {
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.0.9") << what;
    EXPECT_EQ(snapshot(root_ / "versions" / "1.0.9"), installed_) << what;
    EXPECT_EQ(installed_version(), "1.0.9\n") << what;
  }

  TempDir dir_;
  fs::path served_;
  fs::path root_;
  fs::path log_ = dir_ / "update.log";
  fs::path tar_log_ = dir_ / "stalling-tar.log";
  std::map<std::string, std::string> installed_;
  TestSigner signer_;
};

TEST_F(LinuxUpdateEndToEnd, TheInstallationRunsTheNewVersionAfterTheUpdate) {
  auto first = start_update("update.json");
  expect_updated_to_110("update");
  EXPECT_EQ(log().rfind("running 1.0.9\n", 0), 0u) << log();
}

TEST_F(LinuxUpdateEndToEnd, AnUpdateKilledHalfWayLeavesTheOldVersionWhole) {
  // Each download has a file of its own: .1.1.0-XXXXXX.download.
  const auto download_size = [&]() -> std::uintmax_t {
    for (const auto& entry : fs::directory_iterator(root_ / "versions")) {
      const std::string name = entry.path().filename().string();
      std::error_code error;
      if (name.starts_with(".1.1.0-") && name.ends_with(".download")) return fs::file_size(entry.path(), error);
    }
    return 0;
  };
  const fs::path partial = root_ / "versions" / ".1.1.0.partial";
  struct Case {
    const char* what;
    std::string manifest;
    std::vector<std::string> environment;
    std::function<bool()> half_way;
    std::function<bool()> stopped;  // once the killed update has left everything as it stays
  };
  // Tar, put first on PATH, that holds the real tar half-way through the package.
  const std::vector<std::string> stalling_tar = {
      "PATH=" + (fs::path(KORVALINDE_FIXTURES_DIR) / "stalling-tar").string() + ":" + getenv("PATH"),
      "STALLING_TAR_LOG=" + tar_log_.string()};
  const auto tar_log = [&] { return fs::exists(tar_log_) ? read_file(tar_log_) : std::string(); };
  const std::vector<Case> cases = {
      {"killed during the download",
       "update-stalling.json",
       {},
       [&] { return download_size() >= 1000; },
       [] { return true; }},
      {"killed inside tar", "update.json", stalling_tar,
       [&] { return tar_log() == "stalled\n" && fs::exists(partial / "VERSION"); },
       [&] { return tar_log() == "stalled\nended\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto update = start_update(c.manifest, c.environment);
    ASSERT_TRUE(wait_until(c.half_way)) << log();
    update->kill_now();
    ASSERT_TRUE(wait_until(c.stopped));
    expect_109_whole(c.what);
  }
  EXPECT_LT(fs::exists(partial / "filler") ? fs::file_size(partial / "filler") : 0, kFillerBytes)
      << "tar was stopped before the end of the package";
  // The next start clears what the killed updates left and completes the update.
  auto next = start_update("update.json");
  expect_updated_to_110("after the interruptions");
}

}  // namespace
}  // namespace korvalinde
