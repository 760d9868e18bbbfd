// What only Windows does: its error texts, known folders, the command lines
// it builds for other programs (checked by arg_probe, a program that records
// the arguments it was given), and paths past the old 260-character limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "temp_dir.h"

namespace korvalinde {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Unlike the Linux form, the destructor deletes the variable (a null value) rather than restoring
// an earlier one. The name pointer must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const fs::path& value) : name_(name) { SetEnvironmentVariableW(name, value.c_str()); }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

std::vector<std::string> wait_for_lines(const fs::path& file, std::size_t count) {
  // Binary mode leaves bytes unconverted, so a "\r" written by the probe would stay in the line
  // and fail the comparison.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Removes a program file once no process runs it any more (Windows keeps a
// running program's file).
void remove_when_free(const fs::path& program) {
  std::error_code busy;
  // The loop stops once removal succeeds, or once remove reports no error because the file is
  // already gone. It gives up after 100 tries of 50 ms, about 5 s.
  for (int tries = 0; tries < 100 && !fs::remove(program, busy) && busy; ++tries) std::this_thread::sleep_for(50ms);
}

// Arguments that each quoting rule of CommandLineToArgvW has to survive.
const std::vector<std::string> kAwkwardArguments = {
    "plain",           "two words", "",       "quote\"inside", "trailing\\", "C:\\dir with space\\",
    "back\\\\\"slash", "张三 ünï",  "%PATH%", "a&b|c<d>e^f"};

// Puts "|" only between arguments, so {"a", "", "b"} gives "a||b" and an empty list gives "".
std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) line += (i > 0 ? "|" : "") + args[i];
  return line;
}

TEST(WindowsOsErrorText, CarriesTheSystemMessageAndTheCode) {
  const std::string text = os_error_text(2);
  // The system message depends on the display language, so only the suffix and a non-empty message
  // are checked.
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
  // A generic-category code keeps the portable text and its own number.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::file_exists)), "File exists (os error 17)");
}

TEST(WindowsFolders, KnownFoldersAreAbsoluteAndCarryTheApplicationName) {
  auto platform = make_native_platform();
  for (auto folder : {platform->roaming_data_dir(), platform->local_data_dir()}) {
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_EQ(path_to_utf8(folder->filename()), kAppIdentifier);
  }
  auto downloads = platform->downloads_dir();
  ASSERT_TRUE(downloads) << downloads.error();
  EXPECT_TRUE(downloads->is_absolute());
}

TEST(WindowsSpawn, ArgumentsArriveWhole) {
  TempDir dir;
  ScopedEnv out(L"ARG_PROBE_OUT", dir / "args");
  std::vector<std::string> argv = {ARG_PROBE};
  // The probe path comes first, then each awkward argument as its own argv entry.
  argv.insert(argv.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  ASSERT_TRUE(spawn_detached(argv));
  EXPECT_EQ(wait_for_lines(dir / "args", 1), std::vector<std::string>{joined(kAwkwardArguments)});
}

TEST(WindowsSpawn, RevealStartsExplorerWithSelectAndThePath) {
  TempDir dir;
  // Programs are looked up beside this test first: a recording explorer.
  const fs::path explorer = fs::path(ARG_PROBE).parent_path().parent_path() / "explorer.exe";
  remove_when_free(explorer);  // a copy a stopped run left behind
  // copy_file without an error code throws if the target exists, hence the removal just before.
  fs::copy_file(ARG_PROBE, explorer);
  ScopedEnv out(L"ARG_PROBE_OUT", dir / "args");
  const std::string target = path_to_utf8(dir / path_from_utf8("张三 的 mod (1).vpk"));
  make_native_platform()->reveal_in_file_manager(target);
  // The probe must see exactly two arguments, "/select," and the unchanged Unicode path.
  EXPECT_EQ(wait_for_lines(dir / "args", 1), std::vector<std::string>{"/select,|" + target});
  // The recording explorer may still be running, so removal retries until the file is free.
  remove_when_free(explorer);
}

TEST(WindowsRestart, TheNewInstanceSeesTheSameArguments) {
  TempDir dir;
  ScopedEnv out(L"ARG_PROBE_OUT", dir / "runs");
  ScopedEnv restart(L"ARG_PROBE_RESTART", "1");
  std::vector<std::string> argv = {ARG_PROBE};
  argv.insert(argv.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  ASSERT_TRUE(spawn_detached(argv));
  auto runs = wait_for_lines(dir / "runs", 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], joined(kAwkwardArguments));
  EXPECT_EQ(runs[1], runs[0]);
}

// A finished replacement download is renamed over the file it replaces.
TEST(WindowsFiles, ARenameReplacesAnExistingFileWhole) {
  TempDir dir;
  const fs::path target = dir / path_from_utf8("张三 mod.vpk");
  ASSERT_TRUE(write_whole_file(target, std::string_view("old")));
  ASSERT_TRUE(write_whole_file(dir / "new.part", std::string_view("the new file")));
  std::error_code error;
  // The rename replaces the existing target.
  fs::rename(dir / "new.part", target, error);
  ASSERT_FALSE(error) << os_error_text(error);
  auto file = File::open(target, File::Mode::Read);
  ASSERT_TRUE(file) << file.error();
  // 12 is the length of "the new file", so the new content replaced the old content whole.
  EXPECT_EQ(*file->size(), 12u);
  EXPECT_FALSE(fs::exists(dir / "new.part"));
}

TEST(WindowsPaths, FilesPastTheOldPathLimitWorkOrFailWithTheSystemsText) {
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.native().size() < 300) deep /= std::wstring(40, L'd');
  std::error_code error;
  fs::create_directories(deep, error);
  // Either outcome passes; standard output records which one this system gave.
  if (error) {
    EXPECT_FALSE(os_error_text(error).empty());
    std::cout << "paths over 260 characters: refused with \"" << os_error_text(error) << "\"\n";
    return;
  }
  const fs::path file = deep / path_from_utf8("模型.vpk");
  auto written = write_whole_file(file, std::string_view("long"));
  if (!written) {
    // A refusal must still carry the numeric code in its text.
    EXPECT_TRUE(written.error().find(" (os error ") != std::string::npos) << written.error();
    std::cout << "paths over 260 characters: refused with \"" << written.error() << "\"\n";
    return;
  }
  auto opened = File::open(file, File::Mode::Read);
  ASSERT_TRUE(opened) << opened.error();
  // 4 is the length of "long".
  EXPECT_EQ(*opened->size(), 4u);
  std::cout << "paths over 260 characters: work (" << file.native().size() << " characters)\n";
}

}  // namespace
}  // namespace korvalinde
