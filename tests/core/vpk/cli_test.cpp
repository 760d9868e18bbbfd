// The command line through run_cli.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "temp_dir.h"
#include "vpk/vpk.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::missing_file_text;
using testing::write_file;

struct Outcome {
  int status;
  std::string out, err;
};

// Calls run_cli in-process with string streams, so the status and both outputs can be compared
// exactly.
Outcome cli(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Cli, PacksEveryFolderAndPrintsOneLineEach) {
  TempDir dir;
  write_file(dir / "a" / "x.txt", "x");
  write_file(dir / "b" / "y.txt", "y");
  // Each folder is packed to a .vpk beside it, named after the folder.
  const Outcome run = cli({"pack", (dir / "a").string(), (dir / "b").string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "打包成功: " + (dir / "a.vpk").string() + "\n打包成功: " + (dir / "b.vpk").string() + "\n");
  EXPECT_EQ(run.err, "");
}

TEST(Cli, AFailureGoesToErrAndMakesTheStatusNonZeroButTheRestStillRuns) {
  TempDir dir;
  write_file(dir / "a" / "x.txt", "x");
  write_file(dir / "file.txt", "not a folder");
  // The file argument fails first, yet the folder after it is still packed; one failure is enough
  // for status 1.
  const Outcome run = cli({"pack", (dir / "file.txt").string(), (dir / "a").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "打包成功: " + (dir / "a.vpk").string() + "\n");
  EXPECT_EQ(run.err, "输入路径必须是文件夹\n");
}

TEST(Cli, UnpacksEveryArchive) {
  TempDir dir;
  write_file(dir / "a" / "x.txt", "x");
  ASSERT_EQ(cli({"pack", (dir / "a").string()}).status, 0);
  fs::create_directory(dir / "u");
  // Moving the archive into u keeps the unpack target u/a apart from the source folder a.
  fs::rename(dir / "a.vpk", dir / "u" / "a.vpk");
  // A prepared archive whose signature is invalid supplies the failing half of the run.
  testing::place_fixture("hand/bad_signature.vpk", dir / "u", "bad.vpk");
  const Outcome run = cli({"unpack", (dir / "u" / "a.vpk").string(), (dir / "u" / "bad.vpk").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "解包成功: " + (dir / "u" / "a").string() + "\n");
  EXPECT_EQ(run.err, "无效的 VPK 文件签名\n");
  EXPECT_EQ(testing::read_file(dir / "u" / "a" / "x.txt"), "x");
}

TEST(Cli, BadArgumentsPrintTheUsage) {
  // Missing paths, unknown or upper-case commands, list with two archives, and --only without
  // exactly one archive and one value all give status 2 and the usage on err.
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"pack"},
                                                                {"unpack"},
                                                                {"extract", "x"},
                                                                {"PACK", "x"},
                                                                {"list"},
                                                                {"verify"},
                                                                {"list", "a.vpk", "b.vpk"},
                                                                {"unpack", "--only", "x.txt"},
                                                                {"unpack", "a.vpk", "b.vpk", "--only", "x.txt"},
                                                                {"unpack", "a.vpk", "--only"}}) {
    const Outcome run = cli(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, cli_usage());
  }
  // Help that is asked for is not an error: it gives status 0 and the usage on out.
  const Outcome help = cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, cli_usage());
}

TEST(Cli, EachCommandHasItsOwnHelp) {
  std::set<std::string> texts;
  for (const std::string command : {"pack", "unpack", "list", "verify"}) {
    // -h after a path still shows that command's help instead of running the command.
    for (const auto& args : std::vector<std::vector<std::string>>{{command, "--help"}, {command, "x.vpk", "-h"}}) {
      const Outcome run = cli(args);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, cli_usage(command));
      EXPECT_EQ(run.err, "");
    }
    EXPECT_NE(cli_usage(command).find("vpk " + command), std::string::npos);
    texts.insert(cli_usage(command));
  }
  // Four commands give four distinct help texts.
  EXPECT_EQ(texts.size(), 4u);
}

}  // namespace
}  // namespace korvalinde::vpk
