// Output folder and archive naming, entry targets and
// their containment, on both path styles.
#include "vpk/paths.h"

#include <gtest/gtest.h>

namespace korvalinde::vpk {
namespace {

// Short names for the two rule sets; every function takes the style explicitly, so both sets are
// tested on any host.
constexpr auto kWin = PathStyle::Windows;
constexpr auto kPosix = PathStyle::Posix;

// The part after the last dot of the last component is removed. Trailing separators and a final
// "." are dropped first, as in "foo.vpk\" and "foo.vpk/.". Under Windows rules both "/" and "\"
// separate, under POSIX rules only "/".
TEST(OutputFolder, TheExtensionOfTheLastComponentIsRemoved) {
  EXPECT_EQ(path_without_extension("D:\\mods\\foo.vpk", kWin), "D:\\mods\\foo");
  EXPECT_EQ(path_without_extension("D:\\mods\\pak01_dir.vpk", kWin), "D:\\mods\\pak01_dir");
  EXPECT_EQ(path_without_extension("D:\\mods\\a.b.vpk", kWin), "D:\\mods\\a.b");
  EXPECT_EQ(path_without_extension("D:/mods/foo.vpk", kWin), "D:/mods/foo");
  // A drive-relative path keeps its "C:" prefix.
  EXPECT_EQ(path_without_extension("C:foo.vpk", kWin), "C:foo");
  EXPECT_EQ(path_without_extension("\\\\server\\share\\x.vpk", kWin), "\\\\server\\share\\x");
  EXPECT_EQ(path_without_extension("D:\\mods\\foo.vpk\\", kWin), "D:\\mods\\foo");
  EXPECT_EQ(path_without_extension("/mods/foo.vpk", kPosix), "/mods/foo");
  EXPECT_EQ(path_without_extension("foo.vpk", kPosix), "foo");
  EXPECT_EQ(path_without_extension("/mods/foo.", kPosix), "/mods/foo");
  EXPECT_EQ(path_without_extension("/mods/foo.vpk/.", kPosix), "/mods/foo");
  EXPECT_EQ(path_without_extension("a/b\\c.vpk", kPosix), "a/b\\c");  // "\" is a name character on Linux
}

// A dot in first place is not an extension (".vpk", ".gitignore"), and roots, "." and ".." are
// returned as they are.
TEST(OutputFolder, WithoutAnExtensionThePathStaysAsItIs) {
  EXPECT_EQ(path_without_extension("D:\\mods\\data", kWin), "D:\\mods\\data");
  EXPECT_EQ(path_without_extension("D:\\mods\\.vpk", kWin), "D:\\mods\\.vpk");  // the only dot comes first
  EXPECT_EQ(path_without_extension("D:\\mods\\..", kWin), "D:\\mods\\..");
  EXPECT_EQ(path_without_extension("D:\\", kWin), "D:\\");
  EXPECT_EQ(path_without_extension("/", kPosix), "/");
  EXPECT_EQ(path_without_extension(".", kPosix), ".");
  EXPECT_EQ(path_without_extension("/mods/.gitignore", kPosix), "/mods/.gitignore");
  // Two dots: the part after the last one is the extension.
  EXPECT_EQ(path_without_extension("/mods/..foo", kPosix), "/mods/.");
}

// Trailing separators and a final "." are skipped before the last component is taken, and a "\\?\"
// prefix or a UNC share counts as part of the root. There is no name when what remains is "..", a
// root, a drive, a share or nothing.
TEST(FolderName, IsTheLastComponentIfThereIsOne) {
  EXPECT_EQ(path_file_name("D:\\mods\\myaddon", kWin), "myaddon");
  EXPECT_EQ(path_file_name("D:\\mods\\myaddon\\", kWin), "myaddon");
  EXPECT_EQ(path_file_name("\\\\server\\share\\x", kWin), "x");
  EXPECT_EQ(path_file_name("\\\\?\\C:\\x", kWin), "x");
  EXPECT_EQ(path_file_name("/a/b", kPosix), "b");
  EXPECT_EQ(path_file_name("/a/b/", kPosix), "b");
  EXPECT_EQ(path_file_name("/a/b/.", kPosix), "b");
  EXPECT_EQ(path_file_name("b", kPosix), "b");
  // Each input is streamed with its failure so that a mismatch shows which case broke.
  for (const char* none : {"D:\\", "D:", "D:\\mods\\..", "\\\\server\\share", "\\\\?\\C:\\", ""}) {
    EXPECT_EQ(path_file_name(none, kWin), std::nullopt) << none;
  }
  for (const char* none : {"/", "/a/..", "..", ".", "./", ""}) {
    EXPECT_EQ(path_file_name(none, kPosix), std::nullopt) << none;
  }
}

// Repeated separators collapse ("/a//b//" gives "/a"), a "." component is dropped ("a/./b" gives
// "a"), a root or drive is kept ("D:\a" gives "D:\", "D:a" gives "D:"), a bare name has the empty
// parent, and a root has no parent at all.
TEST(FolderName, TheParentKeepsRootAndDrive) {
  EXPECT_EQ(path_parent("D:\\mods\\myaddon", kWin), "D:\\mods");
  EXPECT_EQ(path_parent("D:\\a", kWin), "D:\\");
  EXPECT_EQ(path_parent("D:a", kWin), "D:");
  EXPECT_EQ(path_parent("\\\\server\\share\\x", kWin), "\\\\server\\share\\");
  EXPECT_EQ(path_parent("/a/b", kPosix), "/a");
  EXPECT_EQ(path_parent("/a", kPosix), "/");
  EXPECT_EQ(path_parent("a", kPosix), "");
  EXPECT_EQ(path_parent("/a//b//", kPosix), "/a");
  EXPECT_EQ(path_parent("a/./b", kPosix), "a");
  EXPECT_EQ(path_parent("./a", kPosix), ".");
  EXPECT_EQ(path_parent("/", kPosix), std::nullopt);
  EXPECT_EQ(path_parent("D:\\", kWin), std::nullopt);
}

// No separator is added when the parent is empty or already ends in a root or a drive, so "D:" and
// "x.vpk" join to "D:x.vpk".
TEST(ArchiveName, IsTheParentJoinedWithTheFolderNameAndVpk) {
  EXPECT_EQ(path_join("D:\\mods", "myaddon.vpk", kWin), "D:\\mods\\myaddon.vpk");
  EXPECT_EQ(path_join("D:\\", "x.vpk", kWin), "D:\\x.vpk");
  EXPECT_EQ(path_join("D:", "x.vpk", kWin), "D:x.vpk");
  EXPECT_EQ(path_join("", "x.vpk", kWin), "x.vpk");
  EXPECT_EQ(path_join("/", "x.vpk", kPosix), "/x.vpk");
  EXPECT_EQ(path_join("/a", "x.vpk", kPosix), "/a/x.vpk");
}

// "notes." yields an empty extension, which is kept distinct from having none (nullopt). ".."
// stays whole, while "..foo" splits at its second dot.
TEST(FileNames, SplitAtTheLastDotUnlessItComesFirst) {
  // Turns the result into std::string and std::optional so that the pairs can be compared and
  // printed by gtest.
  auto split = [](std::string_view name) {
    auto parts = split_extension(name);
    return std::pair(std::string(parts.stem),
                     parts.extension ? std::optional(std::string(*parts.extension)) : std::nullopt);
  };
  using P = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(split("README"), (P{"README", std::nullopt}));
  EXPECT_EQ(split(".gitignore"), (P{".gitignore", std::nullopt}));
  EXPECT_EQ(split("archive.tar.gz"), (P{"archive.tar", "gz"}));
  EXPECT_EQ(split("notes."), (P{"notes", ""}));
  EXPECT_EQ(split(".."), (P{"..", std::nullopt}));
  EXPECT_EQ(split("..foo"), (P{".", "foo"}));
  EXPECT_EQ(split("a.TXT"), (P{"a", "TXT"}));
}

// The " " path adds no folder, while a " " extension is kept literally, giving "README. ". Under
// Windows rules the tree path keeps its "/" and only the joins use "\".
TEST(EntryTarget, IsTheFolderThenThePathThenNameDotExtension) {
  EXPECT_EQ(*entry_target("/out", " ", "a", "txt", kPosix), "/out/a.txt");
  EXPECT_EQ(*entry_target("/out", "materials/models", "box", "vmt", kPosix), "/out/materials/models/box.vmt");
  EXPECT_EQ(*entry_target("/out", " ", "README", " ", kPosix), "/out/README. ");
  EXPECT_EQ(*entry_target("D:\\out", "materials/models", "box", "vmt", kWin), "D:\\out\\materials/models\\box.vmt");
  EXPECT_EQ(*entry_target("out", " ", "模型", "mdl", kPosix), "out/模型.mdl");
}

// Dots inside components, "./", "//", a backslash in a name and a colon inside an extension are
// all accepted under both rule sets.
TEST(EntryTarget, NamesThatOnlyLookLikeParentsStayInside) {
  struct Case {
    const char* path;
    const char* name;
    const char* extension;
  };
  for (const Case c : {Case{"a.b/.hidden/./c", "..x", "gz"}, Case{" ", "x..", "txt"}, Case{" ", "...y", "txt"},
                       Case{"./a", "n", "t"}, Case{"a//b", "n", "t"}, Case{" ", "a\\b", "txt"},
                       Case{" ", "name", "t:x"}, Case{"a..", "b", "c"}, Case{" ", ".", "txt"}}) {
    for (auto style : {kPosix, kWin}) {
      EXPECT_TRUE(entry_target("out", c.path, c.name, c.extension, style))
          << c.path << " | " << c.name << " | " << c.extension;
    }
  }
}

// Each case must be refused under both styles with exactly the escape error. A ".." component is
// refused even where it would stay inside ("a/.."), and "../out-sibling" is here because
// "/mods/out-sibling" begins with the string "/mods/out", so it would pass a check that only
// compares prefixes.
TEST(EntryTarget, EveryWayOutIsRefused) {
  struct Case {
    const char* path;
    const char* name;
    const char* extension;
  };
  const Case cases[] = {
      {"..", "n", "txt"},                   // the parent itself
      {"../escape", "n", "txt"},            // a ".." component first
      {"a/b/../../../escape", "n", "txt"},  // ... in the middle
      {"a/..", "n", "txt"},                 // ... at the end (stays inside, refused all the same)
      {"a\\..\\..\\escape", "n", "txt"},    // backslashes separate too
      {" ", "../escape", "txt"},            // inside the name
      {" ", "..\\..\\escape", "txt"},
      {"dir", "sub/../../..", "txt"},
      {" ", "x", "txt/../../escape"},  // inside the extension
      {" ", "x", "txt\\..\\..\\escape"},
      {"/tmp/escape", "n", "txt"},                // absolute
      {"dir", "/tmp/escape", "txt"},              // an absolute name replaces the folder in a naive join
      {"\\escape", "n", "txt"},                   // a root
      {"\\\\server\\share\\escape", "n", "txt"},  // a network path
      {"C:/escape", "n", "txt"},                  // a drive
      {"C:escape", "n", "txt"},                   // a drive-relative path
      {"dir", "D:evil", "txt"},
      {"a/C:/b", "n", "txt"},
      {".. /escape", "n", "txt"},  // Windows trims ".. " to ".."
      {"... ", "n", "txt"},
      {" ", "x", "txt\\...\\escape"},
      {"../out-sibling", "n", "txt"},  // a sibling that shares the folder's name as a prefix
  };
  for (const Case& c : cases) {
    for (auto style : {kPosix, kWin}) {
      auto target = entry_target(style == kWin ? "D:\\mods\\out" : "/mods/out", c.path, c.name, c.extension, style);
      // The streamed *target is evaluated only when the assertion fails, which is exactly when
      // there is a value to print.
      ASSERT_FALSE(target) << c.path << " | " << c.name << " | " << c.extension << " → " << *target;
      EXPECT_EQ(target.error(), entry_escape_error(c.path, c.name, c.extension));
    }
  }
}

// A device name is refused as a whole component or as the stem before any extension, even with a
// trailing space ("LPT1 ") or in lower case. POSIX rules accept all of these, and "console" passes
// because only the whole stem is matched.
TEST(EntryTarget, WindowsDeviceNamesAreRefusedByTheWindowsRulesOnly) {
  struct Case {
    const char* path;
    const char* name;
    const char* extension;
  };
  const Case cases[] = {
      {" ", "CON", "txt"}, {" ", "nul", " "},           {"materials", "COM1", "vmt"},
      {"aux", "x", "vmt"}, {"sound/LPT1 ", "a", "wav"}, {" ", "PRN", "tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "|" + c.name + "|" + c.extension);
    auto on_windows = entry_target("D:\\out", c.path, c.name, c.extension, kWin);
    ASSERT_FALSE(on_windows);
    EXPECT_EQ(on_windows.error(), entry_device_error(c.path, c.name, c.extension));
    EXPECT_TRUE(entry_target("/out", c.path, c.name, c.extension, kPosix));
  }
  EXPECT_TRUE(entry_target("D:\\out", "console", "icon", "vtf", kWin));
  EXPECT_EQ(entry_device_error(" ", "CON", "txt"), "VPK 条目名是 Windows 保留的设备名, 无法创建: CON.txt");
}

// The message shows path "/" name "." extension, and leaves the path out when it is the root " ".
TEST(EntryTarget, TheRefusalNamesTheEntry) {
  EXPECT_EQ(entry_escape_error("../x", "n", "t"), "VPK 条目路径不安全 (将写到目标文件夹之外): ../x/n.t");
  EXPECT_EQ(entry_escape_error(" ", "../n", "t"), "VPK 条目路径不安全 (将写到目标文件夹之外): ../n.t");
}

}  // namespace
}  // namespace korvalinde::vpk
