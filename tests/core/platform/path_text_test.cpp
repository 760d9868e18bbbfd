/*
 * Tests conversion between UTF-8 text and filesystem paths, including non-ASCII names and bytes
 * that are not UTF-8.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace korvalinde {
namespace {

// Each path must convert back to its original text. Joining the folder's UTF-8 form and the text
// with '/' must also reach the file written through the path object.
TEST(PathText, NonAsciiPathsRoundTripAndReachTheSameFile) {
  testing::TempDir dir;
  for (const char* text : {"模型/道具.mdl", "Users/张三/Downloads", "Ünïcödé folder/🎮 mod.vpk", "plain/a b.txt"}) {
    SCOPED_TRACE(text);
    const auto path = path_from_utf8(text);
    EXPECT_EQ(path_to_utf8(path), text);
    const auto on_disk = dir.path() / path;
    std::filesystem::create_directories(on_disk.parent_path());
    std::ofstream(on_disk) << "x";
    EXPECT_TRUE(std::filesystem::exists(path_from_utf8(path_to_utf8(dir.path()) + "/" + text)));
  }
}

TEST(PathText, NamesThatAreNotUtf8BecomeReplacementCharacters) {
  if (kWindowsPathRules) GTEST_SKIP() << "Windows names are UTF-16";
  // Linux names are bytes: what is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(path_to_utf8(std::filesystem::path("a\xFF"
                                               "b")),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace korvalinde
