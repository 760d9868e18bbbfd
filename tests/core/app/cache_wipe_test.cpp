#include "app/cache_wipe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace korvalinde {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CacheWipe, ArmingWritesTheFlagOnceEvenWhenCalledTwice) {
  TempDir dir;
  const fs::path local = dir / "nested" / "com.korvalinde.toolkit";
  ASSERT_TRUE(arm_cache_wipe(local));
  ASSERT_TRUE(arm_cache_wipe(local));
  EXPECT_EQ(read_all(local / ".clear_cache_flag"), "pending");
  EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);
}

TEST(CacheWipe, FlagWithoutCacheIsRemoved) {
  TempDir dir;
  ASSERT_TRUE(arm_cache_wipe(dir.path()));
  wipe_cache_if_armed(dir.path());
  EXPECT_FALSE(fs::exists(dir / ".clear_cache_flag"));
}

TEST(CacheWipe, FlagWithCacheRemovesOnlyTheCacheThenTheFlag) {
  TempDir dir;
  const fs::path cache = browser_cache_dir(dir.path());
  EXPECT_EQ(cache, dir / "EBWebView" / "Default" / "Cache");
  fs::create_directories(cache / "Cache_Data");
  std::ofstream(cache / "Cache_Data" / "data_0") << "cached";
  std::ofstream(dir / "EBWebView" / "Default" / "Cookies") << "kept";
  ASSERT_TRUE(arm_cache_wipe(dir.path()));

  wipe_cache_if_armed(dir.path());
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(dir / ".clear_cache_flag"));
  EXPECT_TRUE(fs::exists(dir / "EBWebView" / "Default" / "Cookies"));

  // A second start finds neither and leaves everything else alone.
  wipe_cache_if_armed(dir.path());
  EXPECT_TRUE(fs::exists(dir / "EBWebView" / "Default" / "Cookies"));
}

TEST(CacheWipe, NoFlagLeavesTheCache) {
  TempDir dir;
  fs::create_directories(browser_cache_dir(dir.path()));
  wipe_cache_if_armed(dir.path());
  EXPECT_TRUE(fs::exists(browser_cache_dir(dir.path())));
}

TEST(CacheWipe, UnwritableFolderGivesTheOsText) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";  // a file where the folder should be
  auto armed = arm_cache_wipe(dir / "file");
  ASSERT_FALSE(armed);
  EXPECT_NE(armed.error().find(" (os error "), std::string::npos) << armed.error();
}

}  // namespace
}  // namespace korvalinde
