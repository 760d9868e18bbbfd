// Packing among links and special files, which only POSIX systems make
// without a privilege.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vpk/vpk.h"
#include "vpk_test_util.h"

namespace korvalinde::vpk {
namespace {

namespace fs = std::filesystem;
using korvalinde::testing::TempDir;
using testing::write_file;

// Collects each entry's path through list_vpk's callback, in the order the archive lists them.
std::vector<std::string> listed_paths(const fs::path& archive) {
  std::vector<std::string> paths;
  auto listed = list_vpk(archive.string(), [&](const ListedEntry& entry) { paths.push_back(entry.path); });
  EXPECT_TRUE(listed) << listed.error();
  return paths;
}

TEST(Pack, LinksInsideAreSkippedButAFolderLinkGivenAsThePathIsFollowed) {
  TempDir dir;
  const fs::path folder = dir / "ab";
  write_file(folder / "a.txt", "AAA");
  write_file(folder / "b.txt", "BBBBB");
  write_file(dir / "outside" / "secret.txt", "secret");
  fs::create_symlink(dir / "outside" / "secret.txt", folder / "file_link.txt");
  fs::create_directory_symlink(dir / "outside", folder / "dir_link");
  fs::create_symlink(dir / "nowhere", folder / "dangling.txt");
  ASSERT_EQ(mkfifo((folder / "pipe.txt").c_str(), 0644), 0);
  write_file(folder / ".hidden.txt", "h");
  ASSERT_TRUE(pack_vpk(folder.string()));
  // Only the regular files a.txt, b.txt and .hidden.txt are packed, so hidden files are kept. The
  // file link, folder link, dangling link and FIFO are all skipped.
  EXPECT_EQ(listed_paths(dir / "ab.vpk"), (std::vector<std::string>{"b.txt", "a.txt", ".hidden.txt"}));

  fs::create_directory_symlink(folder, dir / "linked");
  // The path given is itself a link to the folder, and it is followed. The archive is named after
  // the link and holds the same 3 entries.
  auto result = pack_vpk((dir / "linked").string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "打包成功: " + (dir / "linked.vpk").string());
  EXPECT_EQ(listed_paths(dir / "linked.vpk").size(), 3u);
}

}  // namespace
}  // namespace korvalinde::vpk
