/*
 * Linux tests of the native platform: folder lookup from HOME and the XDG variables, detached
 * spawning that passes each argument unchanged, revealing and opening files through stub dbus-send
 * and xdg-open scripts on a private PATH, restarting, and OS error text. ScopedEnv sets variables
 * for one scope. wait_for_lines polls files that detached children write, because their output
 * arrives at an unknown later time.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/spawn.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  // The old value is saved before it is overwritten, so the destructor can put it back; the last
  // argument 1 makes setenv replace an existing value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before the test is removed again, not left set to an empty string.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Rereads the whole file every 10 ms until it has at least `count` lines, for up to 10 s. On
// timeout it returns nothing, even if some lines had arrived, so a size or emptiness check fails
// plainly.
std::vector<std::string> wait_for_lines(const fs::path& file, std::size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// owner_all replaces the mode with owner read, write and execute, which lets the script run when
// it is found on PATH.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(LinuxFolders, FollowTheXdgRules) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  // The inner scopes change XDG_DATA_HOME after the platform is made, so these checks expect it to
  // read the environment at each call.
  auto platform = make_native_platform();
  {
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_EQ(*platform->roaming_data_dir(), dir / "data" / "com.korvalinde.toolkit");
    EXPECT_EQ(*platform->local_data_dir(), dir / "data" / "com.korvalinde.toolkit");
  }
  {
    // A relative XDG_DATA_HOME is expected to be ignored, giving $HOME/.local/share.
    ScopedEnv relative("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(*platform->local_data_dir(), dir / "home" / ".local" / "share" / "com.korvalinde.toolkit");
  }
  EXPECT_FALSE(platform->downloads_dir()) << "no user-dirs.dirs and no ~/Downloads";
  fs::create_directories(dir / "home" / "Downloads");
  EXPECT_EQ(*platform->downloads_dir(), dir / "home" / "Downloads");
  fs::create_directories(dir / "config");
  // The user-dirs.dirs entry, with $HOME expanded, must now win over the ~/Downloads that already
  // exists.
  std::ofstream(dir / "config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  EXPECT_EQ(*platform->downloads_dir(), dir / "home" / "Téléchargements");
}

TEST(Spawn, ArgumentsArriveWholeAndNothingIsInterpreted) {
  TempDir dir;
  ScopedEnv out("ARG_PROBE_OUT", (dir / "args").string());
  // Spaces, shell substitution, separators, quotes and non-ASCII text would each be split or run
  // if a shell read the command line.
  const std::vector<std::string> args = {ARG_PROBE, "a b", "$(touch pwned)", "x;y", "'q'", "ünï"};
  ASSERT_TRUE(spawn_detached(args));
  auto lines = wait_for_lines(dir / "args", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "a b|$(touch pwned)|x;y|'q'|ünï");
  // "pwned" is looked for in the working directory, where a shell running the substitution would
  // create it.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(spawn_detached({"/no/such/program"}));
}

TEST(Spawn, RevealFallsBackToTheParentFolderOnlyWhenTheFileManagerFails) {
  for (bool file_manager_works : {false, true}) {
    SCOPED_TRACE(file_manager_works);
    TempDir dir;
    fs::create_directories(dir / "my files");
    fs::create_directories(dir / "bin");
    // The stub writes each argument on its own line, then exits 0 or 1 to act as a file manager
    // that succeeds or fails.
    write_script(dir / "bin" / "dbus-send", "printf '%s\\n' \"$@\" > \"" + (dir / "dbus").string() + "\"\nexit " +
                                                (file_manager_works ? "0" : "1"));
    write_script(dir / "bin" / "xdg-open", "printf '%s\\n' \"$@\" > \"" + (dir / "opened").string() + "\"");
    ScopedEnv path("PATH", (dir / "bin").string());
    make_native_platform()->reveal_in_file_manager((dir / "my files" / "a b.vpk").string());

    auto dbus = wait_for_lines(dir / "dbus", 8);
    ASSERT_FALSE(dbus.empty());
    EXPECT_EQ(dbus[4], "/org/freedesktop/FileManager1");
    EXPECT_EQ(dbus[5], "org.freedesktop.FileManager1.ShowItems");
    EXPECT_EQ(dbus[6], "array:string:file://" + (dir / "my%20files" / "a%20b.vpk").string());
    if (file_manager_works) {
      // Absence cannot be polled for, so the test waits a fixed time before checking that no
      // fallback ran.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(fs::exists(dir / "opened"));
    } else {
      // The fallback gets the parent folder as a plain path, not percent-encoded.
      EXPECT_EQ(wait_for_lines(dir / "opened", 1), std::vector<std::string>{(dir / "my files").string()});
    }
  }
}

TEST(Spawn, RevealNeverOpensAParentFolderThatIsNotThere) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  write_script(dir / "bin" / "dbus-send", "printf '%s\\n' \"$@\" > \"" + (dir / "dbus").string() + "\"\nexit 1");
  write_script(dir / "bin" / "xdg-open", "printf '%s\\n' \"$@\" > \"" + (dir / "opened").string() + "\"");
  ScopedEnv path("PATH", (dir / "bin").string());
  // The parent "gone" was never created, so after the failed D-Bus call nothing may be opened.
  make_native_platform()->reveal_in_file_manager((dir / "gone" / "a.vpk").string());
  ASSERT_FALSE(wait_for_lines(dir / "dbus", 8).empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dir / "opened"));
}

TEST(Spawn, TheDefaultApplicationIsGivenOnlyFilesAndWebAddresses) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  write_script(dir / "bin" / "xdg-open", "printf '%s\\n' \"$@\" >> \"" + (dir / "opened").string() + "\"");
  ScopedEnv path("PATH", (dir / "bin").string());
  auto platform = make_native_platform();
  // Other schemes, file URLs, mailto, relative paths, an option-like "-h" and the empty string
  // must all be refused.
  for (const char* refused : {"foo-scheme://launch/x", "ms-msdt:/id PCWDiagnostic", "file:///usr/bin/xterm",
                              "mailto:someone@example.org", "relative/file.txt", "-h", ""}) {
    platform->open_with_default_app(refused);
  }
  const std::string file = (dir / "a b.vpk").string();
  platform->open_with_default_app(file);
  // Accepted although the scheme is upper case.
  platform->open_with_default_app("HTTPS://example.org/page");
  ASSERT_EQ(wait_for_lines(dir / "opened", 2).size(), 2u);
  // After both expected lines arrive, the wait lets any late refused open add a line before the
  // final read.
  std::this_thread::sleep_for(300ms);
  auto opened = wait_for_lines(dir / "opened", 2);
  // The two opens are separate detached processes, so their lines may arrive in either order.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{file, "HTTPS://example.org/page"}));
}

TEST(Restart, TheNewInstanceSeesTheSameArgumentsAndTheOldExitsWithZero) {
  TempDir dir;
  ScopedEnv out("ARG_PROBE_OUT", (dir / "runs").string());
  ScopedEnv restart("ARG_PROBE_RESTART", "1");
  // fork and execl start the probe as a process of its own, so its exit status can be read with
  // waitpid.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The empty argument checks that it survives the restart as an empty field.
    execl(ARG_PROBE, ARG_PROBE, "--flag", "two words", "", "ünï", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers that the copied test process
    // would otherwise run.
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto runs = wait_for_lines(dir / "runs", 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "--flag|two words||ünï");
  // Both recorded runs must have identical arguments.
  EXPECT_EQ(runs[1], runs[0]);
}

TEST(OsErrorText, CarriesTheCode) {
  // Both overloads give the system message followed by " (os error N)".
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace korvalinde
