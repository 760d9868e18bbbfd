/*
 * Checks the download naming helpers against tables of raw input and expected output, each row
 * checked on its own with the input as the failure message. The tables cover how a raw name is
 * cleaned of characters and device names that Windows rejects and cut to 255 bytes, how free
 * numbered names and partial file names are built, how a name is chosen from a Content-Disposition
 * header or the final URL, and how paths turn into UTF-8 text.
 */
#include "download/file_naming.h"

#include <gtest/gtest.h>

namespace korvalinde {
namespace {

TEST(CleanFileName, AppliesEveryStep) {
  struct Case {
    std::string raw;
    std::string clean;
  };
  const Case cases[] = {
      {"a b.vpk", "a b.vpk"},
      {"../../etc/passwd", "....etcpasswd"},
      {"a/b?c<d>e\\f:g*h|i\"j", "abcdefghij"},
      {"tab\there\x01\x1f", "tabhere"},
      {"c1\xC2\x80\xC2\x9F\xC2\xA0x", "c1\xC2\xA0x"},  // U+0080..U+009F go, U+00A0 stays
      {"...", ""},
      {"..", ""},
      {"CON", ""},
      {"con.txt", ""},
      {"Lpt9.tar.gz", ""},
      {"COM0", ""},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"NUL .", ""},  // trailing run goes and uncovers a device name
      {"con .txt", ""},
      {"COM\xC2\xB9.log", ""},
      {"conin$", ""},
      {"name. . ", "name"},
      {" . ", ""},
      {"中文 名字.vpk", "中文 名字.vpk"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_name(c.raw), c.clean) << c.raw;
}

TEST(CleanFileName, CutsTo255BytesOnACharacterBoundary) {
  std::string ascii(300, 'a');
  // 300 ASCII bytes keep their first 255.
  EXPECT_EQ(clean_file_name(ascii), std::string(255, 'a'));
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "中";  // 3 bytes each: 85 fit in 255
  std::string cut = clean_file_name(chinese);
  EXPECT_EQ(cut.size(), 255u);
  // The 85th character would end at byte 256, so only 84 fit after the leading x.
  EXPECT_EQ(clean_file_name("x" + chinese).size(), 253u);  // 1 + 84 * 3
}

TEST(CleanFileName, ACutKeepsTheExtensionAndOtherNamesKeepToTheLimit) {
  const std::string long_stem(300, 'a');
  struct Case {
    std::string name;
    std::string expected;
  };
  // A stem before a .vpk extension is cut to 251 bytes so that, with its four-byte extension, the
  // name is 255 bytes; with no extension the whole name is cut to 255.
  const Case cases[] = {
      {long_stem + " .vpk", std::string(251, 'a') + ".vpk"},
      {long_stem + ".vpk", std::string(251, 'a') + ".vpk"},
      {long_stem, std::string(255, 'a')},
      // An "extension" longer than 32 bytes is part of the name.
      {"a." + long_stem, "a." + std::string(253, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_name(c.name), c.expected) << c.name.size();
  EXPECT_EQ(numbered_file_name("named.vpk", 0), "named.vpk");
  EXPECT_EQ(numbered_file_name("named.vpk", 1), "named (1).vpk");
  EXPECT_EQ(numbered_file_name("README", 12), "README (12)");
  // The four bytes of " (2)" come out of the stem: 247 + 4 + 4 = 255.
  EXPECT_EQ(numbered_file_name(std::string(251, 'a') + ".vpk", 2), std::string(247, 'a') + " (2).vpk");
  // A free name is never another download's partial file.
  EXPECT_EQ(numbered_file_name("x.vpk.part", 0), "x.vpk_part");
  EXPECT_EQ(numbered_file_name("X.VPK.Part", 0), "X.VPK_Part");
  EXPECT_EQ(numbered_file_name("x.vpk.part", 1), "x (1).vpk_part");
  EXPECT_EQ(numbered_file_name(".part", 0), "_part");
  EXPECT_EQ(numbered_file_name("part", 0), "part");
  EXPECT_EQ(partial_file_path("/d/x.vpk"), std::filesystem::path("/d/x.vpk.part"));
  // A partial file name is also held to 255 bytes: the five bytes of .part leave 250 for the name.
  EXPECT_EQ(partial_file_path("/d/" + std::string(255, 'a')).filename().string(), std::string(250, 'a') + ".part");
}

// In this table a filename parameter wins over filename* when both are given, and a filename* that
// does not decode to UTF-8 is kept as written. Without a usable header, the last URL segment is
// used as written, or downloaded_file when there is none.
TEST(ResponseFileName, ReadsContentDispositionThenTheFinalUrl) {
  struct Case {
    std::optional<std::string> disposition;
    std::string url;
    std::string name;
  };
  const Case cases[] = {
      {"attachment; filename=\"a b.vpk\"", "http://h/x", "a b.vpk"},
      {"attachment; filename=plain.vpk; size=3", "http://h/x", "plain.vpk"},
      {"attachment; filename=\" spaced ; \"", "http://h/x", "spaced"},
      {"attachment; filename=", "http://h/x", ""},
      {"attachment; filename*=UTF-8''%E4%B8%AD.vpk", "http://h/x", "中.vpk"},
      {"attachment; filename*=UTF-8''a+b%2.vpk", "http://h/x", "a+b%2.vpk"},
      {"attachment; filename*=UTF-8''%FF.vpk", "http://h/x", "%FF.vpk"},  // not UTF-8 once decoded
      {"attachment; filename*=UTF-8'%E4.vpk", "http://h/dir/x.bin", "x.bin"},
      {"attachment; filename*=UTF-8''%E4%B8%AD.vpk; filename=\"plain.vpk\"", "http://h/x", "plain.vpk"},
      {"attachment; filename=\"\xE4\xB8\xAD.vpk\"", "http://h/from%20url.vpk", "from%20url.vpk"},
      {"inline", "http://h/a/b.zip?x=1#frag", "b.zip"},
      {std::nullopt, "http://h/folder/", "downloaded_file"},
      {std::nullopt, "http://h", "downloaded_file"},
      {std::nullopt, "http://h?q=/x", "downloaded_file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(response_file_name(c.disposition, c.url), c.name) << c.disposition.value_or("(none)") << " " << c.url;
  }
}

TEST(PathText, ReplacesUndecodableBytesAndNamesTheLastComponent) {
  // Linux names are bytes; Windows names cannot hold undecodable ones.
  if (!kWindowsPathRules) {
    EXPECT_EQ(path_to_utf8("/tmp/a\xFF.vpk"), "/tmp/a\xEF\xBF\xBD.vpk");
  }
  EXPECT_EQ(file_name_text(path_from_utf8("/tmp/中.vpk")), "中.vpk");
  // A path ending in a separator has no file name, and the text falls back to unknown.
  EXPECT_EQ(file_name_text("/tmp/folder/"), "unknown");
  EXPECT_EQ(path_to_utf8(path_from_utf8("中/文")), "中/文");
}

}  // namespace
}  // namespace korvalinde
