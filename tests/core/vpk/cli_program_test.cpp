// The Qt-free korvalinde-vpk program, run by a shell without a display.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.h"
#include "vpk/vpk.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::write_file;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the korvalinde-vpk program with no display variables, capturing its output.
Outcome program(const std::string& arguments, const fs::path& dir) {
  // Runs in dir so that relative paths and the two capture files land there. env -u removes the
  // display variables, and the program path is a string-literal macro pasted between the quotes.
  const std::string command = "cd '" + dir.string() +
                              "' && env -u DISPLAY -u WAYLAND_DISPLAY '" KORVALINDE_VPK_CLI "' " + arguments +
                              " > out.txt 2> err.txt";
  const int raw = std::system(command.c_str());
  // Takes the exit status when the program exited normally, otherwise -1, for example when it was
  // killed by a signal.
  Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_file(dir / "out.txt"),
              testing::read_file(dir / "err.txt")};
  fs::remove(dir / "out.txt");
  fs::remove(dir / "err.txt");
  return run;
}

TEST(CliProgram, WorksWithoutADisplay) {
  TempDir dir;
  write_file(dir / "addon" / "models" / "m.mdl", "mdl");
  Outcome packed = program("pack addon", dir.path());
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, "打包成功: addon.vpk\n");
  fs::create_directory(dir / "out");
  // Moving the archive into out makes the unpack write out/addon rather than onto the source
  // folder addon.
  fs::rename(dir / "addon.vpk", dir / "out" / "addon.vpk");
  // "vpk" in front is accepted too, as in "korvalinde-toolkit vpk …".
  Outcome unpacked = program("vpk unpack out/addon.vpk out/missing.vpk", dir.path());
  // Status 1 because the second archive is missing, yet the first is still unpacked and reported.
  EXPECT_EQ(unpacked.status, 1);
  EXPECT_EQ(unpacked.out, "解包成功: out/addon\n");
  EXPECT_EQ(unpacked.err, "No such file or directory (os error 2)\n");
  EXPECT_EQ(testing::read_file(dir / "out" / "addon" / "models" / "m.mdl"), "mdl");
  Outcome usage = program("", dir.path());
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, cli_usage());
}

}  // namespace
}  // namespace korvalinde::vpk
