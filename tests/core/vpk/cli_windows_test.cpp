// The korvalinde-vpk program on Windows: arguments arrive as UTF-16 and must
// reach the archive code as UTF-8, whatever the console's code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/path_text.h"
#include "temp_dir.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::read_file;
using testing::write_file;

// Runs the program with a command line of its own, standard output into
// `out`, and returns its exit status.
DWORD run_program(const std::wstring& arguments, const fs::path& folder, const fs::path& out) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE output = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(output, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process{};
  std::wstring line = L"\"" + path_from_utf8(KORVALINDE_VPK_CLI).wstring() + L"\" " + arguments;
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      folder.c_str(), &startup, &process);
  CloseHandle(output);
  EXPECT_TRUE(started);
  if (!started) return 255;
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 255;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

TEST(CliProgramOnWindows, NonAsciiFoldersPackAndUnpackFromTheCommandLine) {
  TempDir dir;
  const fs::path addon = dir / path_from_utf8("张三的模组");
  write_file(addon / path_from_utf8("模型") / "m.mdl", "mdl");
  EXPECT_EQ(run_program(L"pack \"" + addon.wstring() + L"\"", dir.path(), dir / "packed.txt"), 0u);
  // Console programs end their lines the Windows way.
  EXPECT_EQ(read_file(dir / "packed.txt"), "打包成功: " + path_to_utf8(addon) + ".vpk\r\n");

  const fs::path unpacked = dir / path_from_utf8("张三的模组 unpacked");
  fs::create_directories(unpacked);
  fs::rename(path_from_utf8(path_to_utf8(addon) + ".vpk"), unpacked / path_from_utf8("包.vpk"));
  EXPECT_EQ(run_program(L"vpk unpack \"" + (unpacked / path_from_utf8("包.vpk")).wstring() + L"\"", dir.path(),
                        dir / "unpacked.txt"),
            0u);
  EXPECT_EQ(read_file(unpacked / path_from_utf8("包") / path_from_utf8("模型") / "m.mdl"), "mdl");
  EXPECT_EQ(run_program(L"unpack missing.vpk", dir.path(), dir / "missing.txt"), 1u);
  EXPECT_EQ(read_file(dir / "missing.txt"), testing::missing_file_text() + "\r\n");
}

}  // namespace
}  // namespace korvalinde::vpk
