// The Windows update path end to end: a manifest and a package on the fixture
// server (HTTPS), the check, the download into the local data folder, the
// minisign verification with its signed claim, and the start of the
// installer, which ends the updating process. The package is a stand-in
// installer that records how it was started; a refused package starts
// nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../download/http_test_server.h"
#include "base/json.h"
#include "file_contents.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "test_signer.h"

namespace korvalinde {
namespace {

using namespace std::chrono_literals;
using testing::LocalServerTest;
using testing::read_file;
using testing::TempDir;
using testing::TestSigner;
using testing::to_base64;

// Wraps one argument in double quotes so that a path with spaces stays a single argument on the
// command line.
std::wstring quoted(const std::wstring& argument) { return L"\"" + argument + L"\""; }

// Runs the program with the arguments and returns its exit status (-1: it did not run or end).
long run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = quoted(program.wstring());
  // Each argument is turned from UTF-8 into the wide form Windows takes before it is quoted and
  // appended after the program's own quoted path.
  for (const auto& argument : arguments) line += L" " + quoted(path_from_utf8(argument).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line buffer, so it gets the data of a non-const
  // wstring; FALSE means the child inherits no handles.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  // A wait that fails or passes 60 s leaves status at all ones, which the 32-bit long on Windows
  // turns into -1.
  DWORD status = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(status);
}

std::string fnv64_hex(const std::string& bytes) {
  unsigned long long hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", hash);
  return text;
}

// Installer files this user's updates left in the local data folder.
std::vector<std::filesystem::path> installer_files() {
  std::vector<std::filesystem::path> found;
  auto folder = make_native_platform()->local_data_dir();
  // The error_code lets a missing folder end the loop at once instead of throwing.
  std::error_code missing;
  if (!folder) return found;
  for (const auto& entry : std::filesystem::directory_iterator(*folder, missing)) {
    if (path_to_utf8(entry.path().filename()).find("_setup.exe") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

class WindowsUpdateTest : public LocalServerTest {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    served_ = std::filesystem::path(server_->ca_file()).parent_path() / "served";
    std::filesystem::create_directories(served_);
    package_ = read_file(STANDIN_INSTALLER);
    ASSERT_GT(package_.size(), 1000u);
    record_ = dir_.path() / "installer-started.json";
    // Setting the variable in this process passes it to update_child, whose environment is
    // inherited from here, and on to the installer it starts.
    ASSERT_EQ(_wputenv_s(L"KORVALINDE_STANDIN_RECORD", record_.c_str()), 0);
    // Leftovers from earlier runs are removed so the emptiness check in the refusal test sees only
    // files from this run.
    for (const auto& left : installer_files()) std::filesystem::remove(left);
  }

  // The defaults describe a valid release newer than the child's running 1.0.9; a case overrides
  // one field to make one reason for refusal.
  struct Release {
    std::string manifest_version = "1.1.0";
    std::string claimed_version = "1.1.0";
    std::string claimed_platform = native_platform_name();
    const TestSigner* signer = nullptr;  // the build's key when null
    std::string served_bytes;            // the package as signed when empty
  };
  // Publishes the release under names of its own; returns the manifest's address.
  std::string publish(const Release& release) {
    // The pre-increment gives every publish in a test its own names, e.g. the first default
    // publish gives "Korvalinde_Toolkit_1.1.0_1_x64-setup.exe" and "update-1.json".
    const std::string name =
        "Korvalinde_Toolkit_" + release.claimed_version + "_" + std::to_string(++published_) + "_x64-setup.exe";
    const TestSigner& signer = release.signer != nullptr ? *release.signer : key_;
    // The signature always covers package_, so serving other bytes yields a package that no longer
    // matches it.
    const std::string signature =
        signer.sign_release(package_, release.claimed_version, release.claimed_platform, name);
    EXPECT_TRUE(write_whole_file(served_ / name, release.served_bytes.empty() ? package_ : release.served_bytes));
    const Json manifest{{"version", release.manifest_version},
                        {"pub_date", "2026-01-01T12:00:00Z"},
                        {"platforms",
                         {{native_platform_name(),
                           {{"url", server_->https_url("/served/" + name)}, {"signature", to_base64(signature)}}}}}};
    const std::string manifest_name = "update-" + std::to_string(published_) + ".json";
    EXPECT_TRUE(write_whole_file(served_ / manifest_name, manifest.dump()));
    return server_->https_url("/served/" + manifest_name);
  }
  // Runs the update in a child process; its status and, when it failed, why.
  std::pair<long, std::string> update(const std::string& manifest_address) {
    // Named after the current publish count so each looped case reads only its own result; when
    // the installer was started the file is never written and the reason is empty.
    const auto result = dir_.path() / ("result-" + std::to_string(published_) + ".txt");
    long status = run_program(UPDATE_CHILD,
                              {manifest_address, key_.public_key_setting(), server_->ca_file(), path_to_utf8(result)});
    std::error_code none;
    return {status, std::filesystem::exists(result, none) ? read_file(result) : ""};
  }
  // Polls every 20 ms for up to 30 s, because the installer is a process of its own and may write
  // its record after the child has ended.
  bool installer_started() {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (std::filesystem::exists(record_)) return true;
    }
    return false;
  }

  TempDir dir_;
  TestSigner key_;
  std::filesystem::path served_;
  std::filesystem::path record_;
  std::string package_;
  int published_ = 0;
};

TEST_F(WindowsUpdateTest, AVerifiedInstallerIsStartedWithoutArgumentsAndTheProgramEnds) {
  auto [status, why] = update(publish({}));
  ASSERT_EQ(status, 0) << why;
  ASSERT_TRUE(installer_started());
  Json started = Json::parse(read_file(record_));
  EXPECT_EQ(started["arguments"], Json::array()) << started.dump();
  EXPECT_EQ(started["size"], package_.size());
  // Size and hash together show that the program that ran is byte for byte the package that was
  // published.
  EXPECT_EQ(started["fnv64"], fnv64_hex(package_)) << "the installer runs from the bytes that were verified";
  const auto program = path_from_utf8(started["program"].get<std::string>());
  auto local = make_native_platform()->local_data_dir();
  ASSERT_TRUE(local);
  // weakly_canonical lets two spellings of the same folder compare equal.
  EXPECT_EQ(std::filesystem::weakly_canonical(program.parent_path()), std::filesystem::weakly_canonical(*local));
  EXPECT_NE(path_to_utf8(program.filename()).find("Korvalinde_Toolkit_1.1.0_"), std::string::npos);
}

TEST_F(WindowsUpdateTest, ARefusedPackageStartsNothing) {
  TestSigner stranger;
  std::string tampered = package_;
  // Flips the lowest bit of the middle byte, keeping the size but breaking the signature.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    const char* what;
    Release release;
    const char* reason;  // part of the message
  };
  // An empty reason matches any message, since find("") returns 0.
  const Case cases[] = {
      {"signed by another key", {.signer = &stranger}, ""},
      {"changed after signing", {.served_bytes = tampered}, ""},
      {"an older release passed off as the new version", {.claimed_version = "1.0.5"}, "1.0.5"},
      {"another platform's package", {.claimed_platform = "linux-x86_64"}, "linux-x86_64"},
  };
  for (const auto& c : cases) {
    auto [status, why] = update(publish(c.release));
    EXPECT_EQ(status, 2) << c.what << ": " << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    // All cases share record_, and none may create it.
    EXPECT_FALSE(std::filesystem::exists(record_)) << c.what;
    EXPECT_TRUE(installer_files().empty()) << c.what << ": an unverified package stays on disk";
  }
}

TEST_F(WindowsUpdateTest, TheSameOrAnOlderVersionIsNoUpdate) {
  // Both versions are at or below the child's running 1.0.9, so each must end with status 3 and
  // start nothing.
  for (const char* version : {"1.0.9", "1.0.8"}) {
    auto [status, why] = update(publish({.manifest_version = version, .claimed_version = version}));
    EXPECT_EQ(status, 3) << version << ": " << why;
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

}  // namespace
}  // namespace korvalinde
