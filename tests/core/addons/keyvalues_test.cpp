// The KeyValues reader and addoninfo.txt: the forms add-ons ship, and text
// that must end in a message rather than a crash.
#include "addons/keyvalues.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "addons/addons.h"
#include "addons_test_util.h"

namespace korvalinde::addons {
namespace {

using testing::fixture;
using testing::read_file;

// Expected fields for one fixture file.
struct InfoCase {
  const char* file;
  const char* title;
  const char* author;
  const char* version;
};

TEST(AddonInfo, ReadsTheFormsAddOnsShip) {
  const InfoCase cases[] = {
      {"addoninfo_quoted.txt", "Better Pistols", "Someone", "1.2"},
      {"addoninfo_bare.txt", "Bare_Title", "bare_author", "3"},
      {"addoninfo_comments.txt", "Commented Title", "http://example.invalid/~author", "2.0"},
      {"addoninfo_chinese.txt", "幸存者换装: 比尔 (老兵)", "小明", "一.二"},
  };
  for (const InfoCase& c : cases) {
    auto info = parse_addon_info(read_file(fixture(c.file)));
    ASSERT_TRUE(info) << c.file << ": " << info.error();
    EXPECT_EQ(info->title, c.title) << c.file;
    EXPECT_EQ(info->author, c.author) << c.file;
    EXPECT_EQ(info->version, c.version) << c.file;
  }
  // The bare fixture mixes one quoted value among bare ones.
  auto bare = parse_addon_info(read_file(fixture("addoninfo_bare.txt")));
  EXPECT_EQ(bare->description, "mixed: a quoted value among bare ones");
}

TEST(KeyValues, BackslashesArePlainInGameFilesAndEscapesInSteamFiles) {
  // By default a backslash is an ordinary character: the raw string's single backslash stays in
  // the key.
  auto game = parse_keyvalues(R"("AddonList" { "workshop\new.vpk" "1" })", "addonlist.txt");
  ASSERT_TRUE(game) << game.error();
  // "addonlist" finds "AddonList", and "PATH" below finds "path": key lookup ignores case.
  EXPECT_EQ(game->find("addonlist")->children.at(0).key, "workshop\\new.vpk");
  auto steam =
      parse_keyvalues(R"("x" { "path" "C:\\Program Files\\Steam" "q" "say \"hi\"" })", "x.vdf", Escapes::Steam);
  ASSERT_TRUE(steam) << steam.error();
  EXPECT_EQ(steam->find("x")->find("PATH")->value, "C:\\Program Files\\Steam");
  EXPECT_EQ(steam->find("x")->find("q")->value, "say \"hi\"");
}

TEST(KeyValues, HostileTextEndsInAMessage) {
  std::string deep;
  // 100000 open blocks; parsing stops at the 32-level limit with a message instead of recursing
  // that deep.
  for (int i = 0; i < 100000; ++i) deep += "\"a\" {";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {deep, "addoninfo.txt 格式错误 (第 1 行): 嵌套超过 32 层"},
      {std::string(100000, '{'), "addoninfo.txt 格式错误 (第 1 行): 花括号前缺少键名"},
      {std::string("\"AddonInfo\"\n{\n\"addontitle\" \"x\0y\"\n}\n", 33), "addoninfo.txt 不是文本文件 (含有 NUL 字节)"},
      {"\"AddonInfo\"\n{\n\"addontitle\" \"never closed\n}\n", "addoninfo.txt 格式错误 (第 5 行): 字符串缺少右引号"},
      {"\"AddonInfo\"\n{\n\"addontitle\" \"t\"\n", "addoninfo.txt 格式错误 (第 4 行): 块 \"AddonInfo\" 缺少右花括号"},
      {"\"AddonInfo\" { \"addontitle\" }", "addoninfo.txt 格式错误 (第 1 行): 键 \"addontitle\" 缺少值"},
      {"}", "addoninfo.txt 格式错误 (第 1 行): 多余的右花括号"},
      {std::string(kMaxKeyValuesBytes + 1, ' '), "addoninfo.txt 太大 (超过 4 MiB)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_keyvalues(c.text, "addoninfo.txt");
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(KeyValues, RandomBytesNeverCrash) {
  // A fixed seed gives the same 3000 inputs on every run.
  std::mt19937 random(550);
  // Structural characters, whitespace, a two-byte UTF-8 letter and a lone 0xFF byte, which is
  // never valid UTF-8.
  const std::string alphabet = "\"{}/\\ \n\r\tab[]$\xC3\xA9\xFF";
  for (int round = 0; round < 3000; ++round) {
    // Lengths range from 0 to 199 characters.
    std::string text(random() % 200, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    auto parsed = parse_keyvalues(text, "x");
    // Any outcome is accepted as long as nothing crashes and a failure comes with a message.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(KeyValues, BrokenUtf8IsReadWithReplacementCharacters) {
  // The lone 0xFF byte is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
  auto info = parse_addon_info("\"AddonInfo\" { \"addontitle\" \"ab\xFF\" }");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, "ab\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvalinde::addons
